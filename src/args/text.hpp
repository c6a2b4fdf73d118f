// The option records of the `text` command family, as the parser fills them and the command
// bodies take them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "args/option_groups.hpp"

namespace tandrel::args::text {

// Each list keeps its own typed order; the order across both kinds is read again from the raw
// argument vector when the references are resolved.
struct TextArgs {
  GenerationArgs generation;
  std::vector<std::filesystem::path> reference_files;
  std::vector<std::string> reference_resources;
  friend bool operator==(const TextArgs&, const TextArgs&) = default;
};

struct BeautifyArgs {
  CanvasArgs canvas;
  SessionArgs session;
  std::string input;
  std::string generation_type;  // image, music or sound_effect
  bool quote_only = false;
  std::optional<std::string> idempotency_key;
  std::optional<std::filesystem::path> output;
  bool overwrite = false;
  bool json = false;
  // In help, --output, --overwrite and --json stand between --wait and the polling options.
  Observe observe;
  friend bool operator==(const BeautifyArgs&, const BeautifyArgs&) = default;
};

}  // namespace tandrel::args::text
