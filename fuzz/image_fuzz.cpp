// The image decoders behind the dimension guard: PNG, JPEG, WebP and GIF (every frame composed,
// one at a time and in batches decoded side by side, which must agree), in memory and, for PNG and
// JPEG, the file readers the resizing commands stream rows from, plus the container headers
// (animation markers, EXIF orientation) and the orientation itself; then the commands' own loading
// and resampling path from the file, for an image the cap admits.
//
// The guard is the program's own, followed by a lower cap that keeps one execution fast. A
// decoder that allocated past what the guard was shown would go over the fuzzer's malloc limit,
// which scripts/fuzz sets well above the cap.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "image/png_rows.hpp"
#include "local/gif_animation.hpp"
#include "local/image_codec.hpp"
#include "local/local_image.hpp"
#include "scratch_file.hpp"

namespace {

using namespace tandrel;
using namespace tandrel::local;

constexpr std::uint64_t kPixelCap = 1u << 16;
constexpr std::uint64_t kResamplePixelCap = 1u << 14;
constexpr std::size_t kFrameCap = 8;

Status guard(std::uint32_t width, std::uint32_t height) {
  TRY(check_image_dimensions(width, height));
  if (std::uint64_t{width} * height > kPixelCap) return Error("over the fuzzing cap");
  return ok_status();
}

void require_shape(const RgbaImage& image) {
  if (!guard(image.width, image.height).ok() || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    std::abort();
  }
}

template <class Reader>
void read_rows(const std::filesystem::path& path) {
  auto reader = Reader::open(path, guard);
  if (!reader) return;
  Reader& r = **reader;
  if (!guard(r.width(), r.height()).ok()) std::abort();
  // The program reads interlaced PNG files whole instead.
  if constexpr (requires { r.interlaced(); }) {
    if (r.interlaced()) return;
  }
  std::vector<std::uint8_t> row(std::size_t{r.width()} * 4);
  for (std::uint32_t y = 0; y < r.height(); ++y) {
    if (!r.read_row(row.data()).ok()) return;
  }
  (void)r.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchFile file("input");
  const std::span<const std::uint8_t> bytes(data, size);
  auto format = sniff_image_format(bytes);
  if (!format || (*format != ImageFormat::Png && *format != ImageFormat::Jpeg && *format != ImageFormat::Gif &&
                  *format != ImageFormat::WebP)) {
    return 0;
  }
  auto header = read_image_header(*format, bytes);
  if (auto image = decode_image(*format, bytes, guard)) {
    require_shape(*image);
    if (header) require_shape(apply_orientation(std::move(*image), header->orientation));
  }
  if (*format == ImageFormat::Gif) {
    (void)read_gif_screen(bytes);
    // Frame by frame, then in batches of three decoded side by side: the same frames and the same
    // first error every way.
    std::vector<std::vector<std::uint8_t>> one_by_one, batched;
    GifFrameSink sink;
    sink.check_screen = guard;
    sink.before_frame = [](std::size_t index) { return index < kFrameCap ? ok_status() : Error("enough frames"); };
    sink.on_frame = [&](const RgbaImage& canvas, std::uint32_t delay) {
      require_shape(canvas);
      one_by_one.push_back(canvas.pixels);
      one_by_one.back().push_back(static_cast<std::uint8_t>(delay));
      return ok_status();
    };
    const Status single = decode_gif_frames(bytes, sink);
    GifFrameBatchSink batches;
    batches.check_screen = sink.check_screen;
    batches.before_frame = sink.before_frame;
    batches.frames_per_batch = 3;
    batches.on_batch = [&](std::span<const GifComposedFrame> frames) {
      for (const GifComposedFrame& f : frames) {
        batched.push_back(f.canvas->pixels);
        batched.back().push_back(static_cast<std::uint8_t>(f.delay_cs));
      }
      return ok_status();
    };
    const Status in_batches = decode_gif_frame_batches(bytes, batches);
    if (batched != one_by_one || single.ok() != in_batches.ok() ||
        (!single.ok() && single.error().full() != in_batches.error().full())) {
      std::abort();
    }
    // And with each next batch decoded while the sink takes the one before.
    batched.clear();
    const auto take = batches.on_batch;
    batches.on_batch = nullptr;
    batches.on_batch_beside = [&](std::span<const GifComposedFrame> frames, const GifSideWork& side) {
      for (std::size_t i = side.count; i > 0; --i) side.run(i - 1);
      return take(frames);
    };
    const Status beside = decode_gif_frame_batches(bytes, batches);
    if (batched != one_by_one || single.ok() != beside.ok() ||
        (!single.ok() && single.error().full() != beside.error().full())) {
      std::abort();
    }
  } else if (*format == ImageFormat::Png) {
    const auto& path = file.write(data, size);
    if (auto image = decode_png_file(path, guard)) require_shape(*image);
    read_rows<PngRowReader>(path);
    // The threaded reading too, which the cap keeps images too small for otherwise: all rows, or
    // a few and the rest discarded.
    if (auto rows = image::PngRows::open(image::PngRows::Source{nullptr, bytes}, guard, image::PngThreading::Always);
        rows && *rows) {
      image::PngRows& r = **rows;
      std::vector<std::uint8_t> row(std::size_t{r.width()} * 4);
      const std::uint32_t wanted = size % 3 == 0 ? r.height() : std::min<std::uint32_t>(r.height(), 2);
      for (std::uint32_t y = 0; y < wanted && r.read_row(row.data()).ok(); ++y) {}
      if (wanted < r.height()) r.discard_rest();
      (void)r.finish();
    }
  } else if (*format == ImageFormat::Jpeg) {
    read_rows<JpegRowReader>(file.write(data, size));
  }
  // Here only the program's own guard applies, so the header must first be under a cap, a smaller
  // one since this path decodes and resamples the whole image once more.
  if (header && guard(header->width, header->height).ok() &&
      std::uint64_t{header->width} * header->height <= kResamplePixelCap) {
    ResampleRequest request;
    request.size = [](std::uint32_t, std::uint32_t) { return std::array<std::uint32_t, 2>{7, 5}; };
    request.area_average = size % 2 == 1;
    if (auto image = load_first_frame_resampled(file.write(data, size).string(), request)) require_shape(*image);
  }
  return 0;
}
