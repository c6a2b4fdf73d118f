// The `image` command family: generation and task queries, decomposition, batch plans and palette
// extraction, the server image tools, the local image operations and the animation command. The
// subcommands are declared in the image_*.hpp files by sub-family; this file joins them into the
// `image` node and the union of its parsed subcommands.
#pragma once

#include <variant>

#include "cli/image_animation.hpp"
#include "cli/image_decompose.hpp"
#include "cli/image_generation.hpp"
#include "cli/image_local.hpp"
#include "cli/image_server_tools.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::image {

// The alternatives of ImageCommand: a nested group holds its union, a leaf its option record.
struct LayerDecompose {
  LayerArgs args;
};
struct Batch {
  BatchArgs args;
};
struct Decompose {
  DecomposeCommand command;
};
struct ExtractPalette {
  ExtractArgs args;
};
struct Generate {
  ImageGenerateArgs args;
};
struct Turnaround {
  TurnaroundArgs args;
};
struct Upload {
  ImageUploadArgs args;
};
struct Tasks {
  ImageTasksCommand command;
};
struct Task {
  ImageTaskCommand command;
};
struct RemoveBackground {
  ImageProcessingArgs args;
};
struct StrongCutout {
  StrongCutoutArgs args;
};
struct Repaint {
  RepaintArgs args;
};
struct Resize {
  ResizeArgs args;
};
struct GifResize {
  ResizeArgs args;
};
struct NineSlice {
  NineSliceArgs args;
};
struct Crop {
  CropArgs args;
};
struct TrimAlpha {
  TrimArgs args;
};
struct GridSplit {
  GridArgs args;
};
struct AutoSplit {
  AutoSplitArgs args;
};
struct ComposeSequence {
  ComposeArgs args;
};
struct ReversePrompt {
  ReversePromptArgs args;
};
struct Relight {
  RelightArgs args;
};
struct RelightConfig {
  SessionArgs args;
};
struct Upscale {
  UpscaleArgs args;
};
struct Outpaint {
  OutpaintArgs args;
};
struct Animation {
  SequenceAnimationArgs args;
};
struct AnimationResume {
  AnimationResumeArgs args;
};
struct PixelStandardize {
  PixelStandardizeArgs args;
};
struct PixelTargetProject {
  PixelTargetArgs args;
};
struct AlignPortrait {
  AlignPortraitArgs args;
};

// One alternative per subcommand, in declaration order.
using ImageCommand =
    std::variant<LayerDecompose, Batch, Decompose, ExtractPalette, Generate, Turnaround, Upload, Tasks, Task,
                 RemoveBackground, StrongCutout, Repaint, Resize, GifResize, NineSlice, Crop, TrimAlpha, GridSplit,
                 AutoSplit, ComposeSequence, ReversePrompt, Relight, RelightConfig, Upscale, Outpaint, Animation,
                 AnimationResume, PixelStandardize, PixelTargetProject, AlignPortrait>;

// The `image` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `image`.
ImageCommand read_command(const Matches& m);

}  // namespace tandrel::cli::image
