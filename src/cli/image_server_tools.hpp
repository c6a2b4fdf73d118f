// The server image tools of `image`: remove-background, strong-cutout, repaint, reverse-prompt,
// relight, relight-config, upscale, outpaint, pixel-standardize and pixel-target-project. Each works
// on an image the user already owns as a platform resource.
#pragma once

#include "args/image_server_tools.hpp"
#include "cli/engine.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::image {

// The records this family fills.
using namespace tandrel::args::image;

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
