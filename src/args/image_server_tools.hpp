// The option records of the server image tools of `image`, as the parser fills them and the command
// bodies take them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "args/option_groups.hpp"

namespace tandrel::args::image {

// The embedded groups define operator==, but this record does not, so compare it group by group.
struct ImageProcessingArgs {
  ResourceToolArgs tool;
  CanvasArgs canvas;
};

struct StrongCutoutArgs {
  ResourceToolArgs tool;
  bool quote_only = false;
  CanvasArgs canvas;
  std::optional<std::string> idempotency_key;
};

// Holds project_id directly instead of a CanvasArgs, so this record has no no_attach flag to
// carry.
struct RepaintArgs {
  ResourceToolArgs tool;
  std::string mask_resource;
  std::string prompt;
  std::string mode;
  std::string quality;
  std::optional<std::string> project_id;
  std::optional<std::string> idempotency_key;
  bool quote_only = false;
};

struct ReversePromptArgs {
  CanvasArgs canvas;
  ResourceToolArgs tool;
  bool quote_only = false;
  std::optional<std::string> idempotency_key;
};

// Exactly one of preset, description, parameters and reference_resource is set.
struct RelightArgs {
  ResourceToolArgs tool;
  // All four are independent optionals, so the type itself does not enforce the choice; code that
  // builds this record directly must set one and leave the others empty.
  std::optional<std::string> preset;
  std::optional<std::string> description;
  std::optional<std::filesystem::path> parameters;
  std::optional<std::string> reference_resource;
  bool quote_only = false;
  CanvasArgs canvas;
  std::optional<std::string> idempotency_key;
};

struct UpscaleArgs {
  ResourceToolArgs tool;
  CanvasArgs canvas;
  // Stays 0 until filled in; unlike an optional, it cannot tell an absent value from a given 0.
  std::uint32_t long_side = 0;
  bool crop_to_fill = false;
  std::optional<std::string> idempotency_key;
};

struct OutpaintArgs {
  CanvasArgs canvas;
  std::string quality;
  bool quote_only = false;
  std::optional<std::string> idempotency_key;
  ResourceToolArgs tool;
  std::optional<std::string> prompt;
  // Each side defaults separately: setting only left to 0 still leaves 256 for top, right and
  // bottom.
  std::uint32_t left = 256;
  std::uint32_t top = 256;
  std::uint32_t right = 256;
  std::uint32_t bottom = 256;
};

// Same groups as ImageProcessingArgs in the opposite order, so positional initializers are not
// interchangeable.
struct PixelStandardizeArgs {
  CanvasArgs canvas;
  ResourceToolArgs tool;
};

struct PixelTargetArgs {
  CanvasArgs canvas;
  ResourceToolArgs tool;
  std::string generation_task_id;
};

}  // namespace tandrel::args::image
