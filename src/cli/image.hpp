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
using LayerDecompose = Subcommand<struct ImageLayerDecomposeTag, LayerArgs>;
using Batch = Subcommand<struct ImageBatchTag, BatchArgs>;
using Decompose = Subgroup<struct ImageDecomposeTag, DecomposeCommand>;
using ExtractPalette = Subcommand<struct ImageExtractPaletteTag, ExtractArgs>;
using Generate = Subcommand<struct ImageGenerateTag, ImageGenerateArgs>;
using Turnaround = Subcommand<struct ImageTurnaroundTag, TurnaroundArgs>;
using Upload = Subcommand<struct ImageUploadTag, ImageUploadArgs>;
using Tasks = Subgroup<struct ImageTasksTag, ImageTasksCommand>;
using Task = Subgroup<struct ImageTaskTag, ImageTaskCommand>;
using RemoveBackground = Subcommand<struct ImageRemoveBackgroundTag, ImageProcessingArgs>;
using StrongCutout = Subcommand<struct ImageStrongCutoutTag, StrongCutoutArgs>;
using Repaint = Subcommand<struct ImageRepaintTag, RepaintArgs>;
using Resize = Subcommand<struct ImageResizeTag, ResizeArgs>;
using GifResize = Subcommand<struct ImageGifResizeTag, ResizeArgs>;
using NineSlice = Subcommand<struct ImageNineSliceTag, NineSliceArgs>;
using Crop = Subcommand<struct ImageCropTag, CropArgs>;
using TrimAlpha = Subcommand<struct ImageTrimAlphaTag, TrimArgs>;
using GridSplit = Subcommand<struct ImageGridSplitTag, GridArgs>;
using AutoSplit = Subcommand<struct ImageAutoSplitTag, AutoSplitArgs>;
using ComposeSequence = Subcommand<struct ImageComposeSequenceTag, ComposeArgs>;
using ReversePrompt = Subcommand<struct ImageReversePromptTag, ReversePromptArgs>;
using Relight = Subcommand<struct ImageRelightTag, RelightArgs>;
using RelightConfig = Subcommand<struct ImageRelightConfigTag, SessionArgs>;
using Upscale = Subcommand<struct ImageUpscaleTag, UpscaleArgs>;
using Outpaint = Subcommand<struct ImageOutpaintTag, OutpaintArgs>;
using Animation = Subcommand<struct ImageAnimationTag, SequenceAnimationArgs>;
using AnimationResume = Subcommand<struct ImageAnimationResumeTag, AnimationResumeArgs>;
using PixelStandardize = Subcommand<struct ImagePixelStandardizeTag, PixelStandardizeArgs>;
using PixelTargetProject = Subcommand<struct ImagePixelTargetProjectTag, PixelTargetArgs>;
using AlignPortrait = Subcommand<struct ImageAlignPortraitTag, AlignPortraitArgs>;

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
