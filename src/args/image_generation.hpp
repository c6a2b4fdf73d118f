// The option records of `image generate`, `image turnaround` and `image upload`, as the parser fills
// them and the command bodies take them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "args/option_groups.hpp"

namespace tandrel::args::image {

struct ImageGenerateArgs {
  bool attach = false;
  std::optional<std::string> palette_id;
  std::vector<std::string> colors;
  std::optional<std::string> mode;
  std::optional<std::uint32_t> pixel_width;
  std::optional<std::uint32_t> pixel_height;
  GenerationArgs generation;
  std::optional<std::string> resolution;
  std::optional<std::string> ratio;
  std::optional<std::string> size;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> quality;
  std::optional<std::string> background;
  std::optional<std::string> output_profile;
  std::optional<std::string> style_item_id;
  std::vector<std::filesystem::path> reference_files;
  std::vector<std::string> reference_resources;
  std::vector<std::string> post_process;
};

struct TurnaroundArgs {
  CanvasArgs canvas;
  bool quote_only = false;
  SessionArgs session;
  std::string prompt;
  std::string resolution;
  std::string ratio;
  std::vector<std::filesystem::path> reference_files;
  std::vector<std::string> reference_resources;
  TaskOutputArgs task_output;
  std::optional<std::string> idempotency_key;  // --idempotency-key: the same key finds the same task
};

struct ImageUploadArgs {
  SessionArgs session;
  std::filesystem::path file;
  bool json = false;
};

}  // namespace tandrel::args::image
