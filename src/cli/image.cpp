#include "cli/image.hpp"

namespace tandrel::cli::image {
namespace {

// Declaration order is also the order of the `image` help listing.
constexpr const CommandSpec* kSubcommands[] = {
    &kLayerDecomposeSpec,
    &kBatchSpec,
    &kDecomposeSpec,
    &kExtractPaletteSpec,
    &kGenerateSpec,
    &kTurnaroundSpec,
    &kUploadSpec,
    &kTasksSpec,
    &kTaskSpec,
    &kRemoveBackgroundSpec,
    &kStrongCutoutSpec,
    &kRepaintSpec,
    &kResizeSpec,
    &kGifResizeSpec,
    &kNineSliceSpec,
    &kCropSpec,
    &kTrimAlphaSpec,
    &kGridSplitSpec,
    &kAutoSplitSpec,
    &kComposeSequenceSpec,
    &kReversePromptSpec,
    &kRelightSpec,
    &kRelightConfigSpec,
    &kUpscaleSpec,
    &kOutpaintSpec,
    &kAnimationSpec,
    &kAnimationResumeSpec,
    &kPixelStandardizeSpec,
    &kPixelTargetProjectSpec,
    &kAlignPortraitSpec,
};

// The alternative for a subcommand, in the order of kSubcommands.
using Reader = ImageCommand (*)(const Matches&);
constexpr Reader kReaders[] = {
    [](const Matches& m) -> ImageCommand { return LayerDecompose{read_layer_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Batch{read_batch_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Decompose{read_decompose_command(m)}; },
    [](const Matches& m) -> ImageCommand { return ExtractPalette{read_extract_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Generate{read_generate_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Turnaround{read_turnaround_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Upload{read_upload_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Tasks{read_tasks_command(m)}; },
    [](const Matches& m) -> ImageCommand { return Task{read_task_command(m)}; },
    [](const Matches& m) -> ImageCommand { return RemoveBackground{read_image_processing_args(m)}; },
    [](const Matches& m) -> ImageCommand { return StrongCutout{read_strong_cutout_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Repaint{read_repaint_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Resize{read_resize_args(m)}; },
    [](const Matches& m) -> ImageCommand { return GifResize{read_resize_args(m)}; },
    [](const Matches& m) -> ImageCommand { return NineSlice{read_nine_slice_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Crop{read_crop_args(m)}; },
    [](const Matches& m) -> ImageCommand { return TrimAlpha{read_trim_args(m)}; },
    [](const Matches& m) -> ImageCommand { return GridSplit{read_grid_args(m)}; },
    [](const Matches& m) -> ImageCommand { return AutoSplit{read_auto_split_args(m)}; },
    [](const Matches& m) -> ImageCommand { return ComposeSequence{read_compose_args(m)}; },
    [](const Matches& m) -> ImageCommand { return ReversePrompt{read_reverse_prompt_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Relight{read_relight_args(m)}; },
    [](const Matches& m) -> ImageCommand { return RelightConfig{read_session_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Upscale{read_upscale_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Outpaint{read_outpaint_args(m)}; },
    [](const Matches& m) -> ImageCommand { return Animation{read_sequence_animation_args(m)}; },
    [](const Matches& m) -> ImageCommand { return AnimationResume{read_animation_resume_args(m)}; },
    [](const Matches& m) -> ImageCommand { return PixelStandardize{read_pixel_standardize_args(m)}; },
    [](const Matches& m) -> ImageCommand { return PixelTargetProject{read_pixel_target_args(m)}; },
    [](const Matches& m) -> ImageCommand { return AlignPortrait{read_align_portrait_args(m)}; },
};
static_assert(std::size(kReaders) == std::size(kSubcommands));
static_assert(std::variant_size_v<ImageCommand> == std::size(kSubcommands));

}  // namespace

constexpr CommandSpec kCommand = CommandSpec::group("image", kSubcommands);

ImageCommand read_command(const Matches& m) {
  if (const Matches* sub = m.subcommand()) {
    for (std::size_t i = 0; i < std::size(kSubcommands); ++i) {
      if (kSubcommands[i]->name == m.subcommand_name()) return kReaders[i](*sub);
    }
  }
  m.fail_unknown_subcommand();
  return {};
}

}  // namespace tandrel::cli::image
