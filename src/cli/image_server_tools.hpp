// The server image tools of `image`: remove-background, strong-cutout, repaint, reverse-prompt,
// relight, relight-config, upscale, outpaint, pixel-standardize and pixel-target-project. Each works
// on an image the user already owns as a platform resource.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/engine.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::image {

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
  std::uint32_t long_side = 0;
  bool crop_to_fill = false;
};

struct OutpaintArgs {
  CanvasArgs canvas;
  std::string quality;
  bool quote_only = false;
  std::optional<std::string> idempotency_key;
  ResourceToolArgs tool;
  std::optional<std::string> prompt;
  std::uint32_t left = 256;
  std::uint32_t top = 256;
  std::uint32_t right = 256;
  std::uint32_t bottom = 256;
};

struct PixelStandardizeArgs {
  CanvasArgs canvas;
  ResourceToolArgs tool;
};

struct PixelTargetArgs {
  CanvasArgs canvas;
  ResourceToolArgs tool;
  std::string generation_task_id;
};

extern const CommandSpec kRemoveBackgroundSpec;
extern const CommandSpec kStrongCutoutSpec;
extern const CommandSpec kRepaintSpec;
extern const CommandSpec kReversePromptSpec;
extern const CommandSpec kRelightSpec;
extern const CommandSpec kRelightConfigSpec;
extern const CommandSpec kUpscaleSpec;
extern const CommandSpec kOutpaintSpec;
extern const CommandSpec kPixelStandardizeSpec;
extern const CommandSpec kPixelTargetProjectSpec;

ImageProcessingArgs read_image_processing_args(const Matches& m);
StrongCutoutArgs read_strong_cutout_args(const Matches& m);
RepaintArgs read_repaint_args(const Matches& m);
ReversePromptArgs read_reverse_prompt_args(const Matches& m);
RelightArgs read_relight_args(const Matches& m);
UpscaleArgs read_upscale_args(const Matches& m);
OutpaintArgs read_outpaint_args(const Matches& m);
PixelStandardizeArgs read_pixel_standardize_args(const Matches& m);
PixelTargetArgs read_pixel_target_args(const Matches& m);

}  // namespace tandrel::cli::image
