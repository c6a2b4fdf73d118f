// Separable resampling of RGBA images with the five filters of --filter. The vertical pass runs
// first, one output row at a time into a float row; the horizontal pass turns that row into
// bytes, so no intermediate image is held. Weights are computed once per axis.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.hpp"

#include "local/image_codec.hpp"

namespace tandrel::local {

enum class ResizeFilter { Nearest, Triangle, CatmullRom, Gaussian, Lanczos3 };

// Resizes to exactly width x height (both at least 1). A resize to the image's own size returns
// an exact copy. Colour is filtered weighted by alpha, so the colour of transparent pixels does
// not bleed into visible edges; results are rounded and clamped (transparent black where nothing
// visible contributes).
RgbaImage resize_image(const RgbaImage& source, uint32_t width, uint32_t height, ResizeFilter filter);

// resize_image for many images of one size (the frames of an animation): the weights are
// computed once (an image of another size has its own computed).
class ImageResizer {
 public:
  ImageResizer(uint32_t source_width, uint32_t source_height, uint32_t width, uint32_t height, ResizeFilter filter);
  ~ImageResizer();
  ImageResizer(const ImageResizer&) = delete;
  ImageResizer& operator=(const ImageResizer&) = delete;
  RgbaImage operator()(const RgbaImage& source) const;

 private:
  struct Weights;
  uint32_t source_width_, source_height_, width_, height_;
  ResizeFilter filter_;
  std::unique_ptr<const Weights> weights_;  // none when the size stays
};

// Area averaging: every output pixel is the mean of the source area it covers (fractional
// coverage at the edges of that area), colour weighted by alpha as in resize_image.
RgbaImage area_average(const RgbaImage& source, uint32_t width, uint32_t height);

// Supplies the rows of a source image in order, top to bottom: each call fills `out` with the
// next row (width x 4 bytes).
using RowSource = std::function<Status(uint8_t* out)>;

// As resize_image and area_average, reading the source row by row and keeping only the rows one
// output row needs (a few dozen at most), however tall the source is.
Result<RgbaImage> resize_streamed(uint32_t source_width, uint32_t source_height, const RowSource& rows, uint32_t width,
                                  uint32_t height, ResizeFilter filter);
Result<RgbaImage> area_average_streamed(uint32_t source_width, uint32_t source_height, const RowSource& rows,
                                        uint32_t width, uint32_t height);

}  // namespace tandrel::local
