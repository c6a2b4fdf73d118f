// The single-image local commands: image resize, nine-slice, crop, trim-alpha and gif-resize.
// Each body checks everything it can before it reads the input, and everything else before it
// writes; it returns what the command prints on standard output.
#pragma once

#include <cstdint>
#include <string>

#include "args/image_local.hpp"
#include "common/result.hpp"
#include "local/local_image.hpp"

namespace tandrel::local {

// Each takes the command's record and the delivery of its output (open_local_delivery).
Result<CommandOutput> run_image_resize(const args::ResizeArgs& args, const LocalDeliveryArgs& delivery);
Result<CommandOutput> run_nine_slice(const args::image::NineSliceArgs& args, const LocalDeliveryArgs& delivery);
Result<CommandOutput> run_image_crop(const args::image::CropArgs& args, const LocalDeliveryArgs& delivery);
Result<CommandOutput> run_trim_alpha(const args::image::TrimArgs& args, const LocalDeliveryArgs& delivery);
Result<CommandOutput> run_gif_resize(const args::ResizeArgs& args, const LocalDeliveryArgs& delivery);

// The geometry of the edits, for the commands and their tests.

// Fails with "crop rectangle exceeds source bounds" unless the rectangle lies inside the image.
Status check_crop_bounds(uint32_t image_width, uint32_t image_height, uint32_t x, uint32_t y, uint32_t width,
                         uint32_t height);

// The bounds of pixels with alpha above the threshold (the whole image when none is), grown by
// the padding and clamped to the image: x, y, width, height.
SourceRect trim_alpha_box(const RgbaImage& image, uint8_t alpha_threshold, uint32_t padding);

// The four edges of a nine-slice axis for a target size: 0, a, b, size. When the insets do not
// fit, the centre collapses and the insets shrink in proportion.
std::array<uint32_t, 4> nine_slice_target_edges(uint32_t size, uint32_t start_inset, uint32_t end_inset);

Result<RgbaImage> nine_slice(const RgbaImage& source, uint32_t width, uint32_t height, uint32_t left, uint32_t right,
                             uint32_t top, uint32_t bottom, ResizeFilter filter);

// The frame budget of gif-resize: frame `index` (from 0) may be decoded when fewer than 2000
// frames came before it and (index + 1) x (source pixels + target pixels) stays within 250 million.
Status check_gif_frame_budget(size_t index, uint64_t source_pixels, uint64_t target_pixels);

// How many frames gif-resize decodes, resizes and encodes side by side: one per thread, as long as
// they fit in kGifResizeBatchBytes; at least one (a single frame is resized on every core).
inline constexpr uint64_t kGifResizeBatchBytes = 64ull << 20;
size_t gif_resize_batch_frames(uint64_t source_pixels, uint64_t target_pixels);

}  // namespace tandrel::local
