// The option records of `image animation` and of `image animation-resume`, as the parser fills
// them and the command bodies take them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "args/option_groups.hpp"

namespace tandrel::args::image {

struct SequenceAnimationArgs {
  CanvasArgs canvas;
  SessionArgs session;
  bool local = false;
  std::optional<std::filesystem::path> first_frame_file;
  std::optional<std::string> first_frame_resource;
  std::optional<std::filesystem::path> last_frame_file;
  std::optional<std::string> last_frame_resource;
  std::optional<std::string> model;
  std::vector<std::filesystem::path> reference_files;
  std::vector<std::string> reference_resources;
  VideoClipArgs clip;  // --ratio, --resolution, --duration-seconds, --generate-audio, --performance-tier
  std::string prompt;
  std::uint32_t frame_count = 25;
  std::uint32_t width = 512;
  std::uint32_t height = 512;
  float fps = 12.0F;
  std::string format;
  std::string fixed_crop;
  bool wait = false;
  bool download = false;
  std::optional<std::filesystem::path> output;
  bool remove_background = false;
  bool overwrite = false;
  bool json = false;
  Duration poll_interval;
  Duration timeout;
  // --idempotency-key: the same key finds the same workflow (or video) task
  std::optional<std::string> idempotency_key;
};

// Goes on with the background removal of an animation from its processing receipt.
struct AnimationResumeArgs {
  CanvasArgs canvas;
  SessionArgs session;
  std::filesystem::path receipt;
  Duration poll_interval;
  Duration timeout;
  bool json = false;
};

}  // namespace tandrel::args::image
