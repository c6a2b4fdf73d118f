// The option records of the `video` command family, as the parser fills them and the command
// bodies take them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "args/option_groups.hpp"

namespace tandrel::args::video {

// `video sequence-export` (the 3D export command has its own record of this name).
struct ExportArgs {
  CanvasArgs canvas;
  ResourceToolArgs tool;
  std::filesystem::path frames;
  std::uint32_t source_duration_ms = 0;
  double source_fps = 0;
  std::string format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 12;
  std::string layout;
  std::optional<std::uint32_t> columns;
  std::optional<std::uint32_t> rows;
  std::uint32_t spacing = 0;
  bool loop_playback = false;
  std::optional<std::string> idempotency_key;
};

// `video trim` (image trim-alpha has its own record of this name).
struct TrimArgs {
  CanvasArgs canvas;
  ResourceToolArgs tool;
  double start = 0;
  double end = 0;
};

struct FrameArgs {
  ResourceToolArgs tool;
  double at_seconds = 0;
};

struct VideoGenerateArgs {
  CanvasArgs canvas;
  std::optional<std::string> function;
  std::optional<std::string> binding;
  SessionArgs session;
  std::string model;
  std::string prompt;
  std::vector<std::filesystem::path> reference_files;
  std::vector<std::string> reference_resources;
  std::vector<std::string> video_resources;
  std::vector<std::string> audio_resources;
  std::vector<std::filesystem::path> video_files;
  std::vector<std::filesystem::path> audio_files;
  std::optional<std::filesystem::path> upload_receipt_dir;
  std::optional<std::filesystem::path> first_frame_file;
  std::optional<std::filesystem::path> last_frame_file;
  std::optional<std::string> first_frame_resource;
  std::optional<std::string> last_frame_resource;
  bool quote_only = false;
  VideoClipArgs clip;  // --ratio, --resolution, --duration-seconds, --generate-audio, --performance-tier
  TaskOutputArgs task_output;
  std::optional<std::string> idempotency_key;  // --idempotency-key: the same key finds the same task
};

// Exactly one of `input` and `resource_id` is set.
struct VideoExtractFramesArgs {
  CanvasArgs canvas;
  SessionArgs session;
  std::optional<std::filesystem::path> input;
  std::optional<std::string> resource_id;
  double start = 0;
  std::optional<double> end;
  std::vector<std::uint32_t> frame_index;
  std::optional<std::string> position;
  std::filesystem::path output;
  float fps = 12.0F;
  std::string format;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool overwrite = false;
  bool json = false;
};

}  // namespace tandrel::args::video
