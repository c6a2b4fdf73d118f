// The option records of the `3d` command family, as the parser fills them and the command bodies
// take them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "args/option_groups.hpp"

namespace tandrel::args::three_d {

struct ThreeDGenerateArgs {
  CanvasArgs canvas;
  bool quote_only = false;
  std::optional<std::string> function;
  std::optional<std::string> binding;
  std::vector<std::string> view_resource;
  std::vector<std::string> view_file;
  std::optional<std::string> mesh_mode;
  std::optional<bool> should_remesh;
  std::optional<std::string> meshy_model_type;
  std::optional<bool> hd_texture;
  std::optional<bool> image_enhancement;
  std::optional<std::string> pose_mode;
  SessionArgs session;
  std::string model;
  std::optional<std::string> input_mode;
  std::optional<std::string> prompt;
  std::vector<std::filesystem::path> reference_files;
  std::vector<std::string> reference_resources;
  std::optional<std::string> ai_model;
  std::optional<std::string> mode;
  std::optional<bool> texture;
  std::optional<bool> should_texture;
  std::optional<bool> enable_pbr;
  std::optional<std::string> model_version;
  std::optional<std::string> texture_quality;
  std::optional<std::string> geometry_quality;
  std::optional<std::uint32_t> face_limit;
  std::optional<bool> quad;
  std::optional<bool> smart_low_poly;
  std::optional<std::uint32_t> target_polycount;
  std::optional<std::string> topology;
  std::optional<std::string> negative_prompt;
  std::optional<std::string> texture_prompt;
  TaskOutputArgs task_output;
  std::optional<std::string> idempotency_key;  // --idempotency-key: the same key finds the same task
};

struct RetopologyArgs {
  ProcessingArgs processing;
  std::uint32_t target_polycount = 0;
};

struct TextureArgs {
  ProcessingArgs processing;
  std::string style_mode;
  std::optional<std::string> prompt;
  std::vector<std::string> style_resources;
  std::string texture_resolution;
  std::optional<bool> enable_pbr;
};

struct RigArgs {
  ProcessingArgs processing;
  std::string model;
  std::optional<double> height_meters;
  std::optional<std::string> model_version;
  std::optional<std::string> rig_type;
  std::optional<std::string> spec;
};

// `3d export` (video sequence-export has its own record of this name). Exactly one of
// `resource_id` and `file` is set; `browser_path` is kept only to be reported as ignored.
struct ExportArgs {
  SessionArgs session;
  CanvasArgs canvas;
  std::optional<std::string> resource_id;
  std::optional<std::filesystem::path> file;
  std::string format;
  std::filesystem::path output_dir;
  std::optional<std::filesystem::path> browser_path;
  Duration timeout;
  bool json = false;
};

}  // namespace tandrel::args::three_d
