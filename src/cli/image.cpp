/*
 * Joins the subcommand specs declared in the included headers into the `image` node and reads the
 * chosen one into an ImageCommand. The spec list, the reader list and the variant run in parallel,
 * so a new subcommand needs an entry at the same place in all three.
 */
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

}  // namespace

// Only the addresses of the specs are used; their values are defined in other source files and
// cannot be read during constant evaluation here.
constexpr CommandSpec kCommand = CommandSpec::group("image", kSubcommands);

ImageCommand read_command(const Matches& m) {
  // `resize` and `gif-resize` share read_resize_args; their tags keep the two alternatives
  // distinct. `relight-config` has only session arguments, hence read_session_args in its place.
  return read_subcommand<ImageCommand>(
      m, kSubcommands, read_layer_args, read_batch_args, read_decompose_command, read_extract_args, read_generate_args,
      read_turnaround_args, read_upload_args, read_tasks_command, read_task_command, read_image_processing_args,
      read_strong_cutout_args, read_repaint_args, read_resize_args, read_resize_args, read_nine_slice_args,
      read_crop_args, read_trim_args, read_grid_args, read_auto_split_args, read_compose_args, read_reverse_prompt_args,
      read_relight_args, read_session_args, read_upscale_args, read_outpaint_args, read_sequence_animation_args,
      read_animation_resume_args, read_pixel_standardize_args, read_pixel_target_args, read_align_portrait_args);
}

}  // namespace tandrel::cli::image
