#include "local/image_edits.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "local/gif_animation.hpp"

namespace tandrel::local {

namespace {

uint32_t saturating_add(uint32_t a, uint32_t b) {
  const uint64_t s = uint64_t{a} + b;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

Status check_json_output_path(const ImageOutputArgs& io) {
  if (io.json) TRY(require_utf8_path(io.output, "--output"));
  return {};
}

}  // namespace

Status check_crop_bounds(uint32_t image_width, uint32_t image_height, uint32_t x, uint32_t y, uint32_t width,
                         uint32_t height) {
  if (uint64_t{x} + width > image_width || uint64_t{y} + height > image_height) {
    return Error("crop rectangle exceeds source bounds");
  }
  return {};
}

SourceRect trim_alpha_box(const RgbaImage& image, uint8_t alpha_threshold, uint32_t padding) {
  const uint32_t w = image.width, h = image.height;
  uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = image.row(y);
    uint32_t first = UINT32_MAX, last = 0;
    for (uint32_t x = 0; x < w; ++x) {
      if (row[size_t{x} * 4 + 3] > alpha_threshold) {
        if (first == UINT32_MAX) first = x;
        last = x;
      }
    }
    if (first == UINT32_MAX) continue;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last + 1);
    y0 = std::min(y0, y);
    y1 = y + 1;
  }
  if (x0 == UINT32_MAX) return {0, 0, w, h};
  const uint32_t left = x0 > padding ? x0 - padding : 0;
  const uint32_t top = y0 > padding ? y0 - padding : 0;
  const uint32_t right = std::min(w, saturating_add(x1, padding));
  const uint32_t bottom = std::min(h, saturating_add(y1, padding));
  return {left, top, right - left, bottom - top};
}

std::array<uint32_t, 4> nine_slice_target_edges(uint32_t size, uint32_t start_inset, uint32_t end_inset) {
  const uint64_t insets = uint64_t{start_inset} + end_inset;
  if (uint64_t{size} >= insets) return {0, start_inset, size - end_inset, size};
  const uint32_t a = static_cast<uint32_t>(uint64_t{size} * start_inset / insets);
  return {0, a, a, size};
}

Result<RgbaImage> nine_slice(const RgbaImage& source, uint32_t width, uint32_t height, uint32_t left, uint32_t right,
                             uint32_t top, uint32_t bottom, ResizeFilter filter) {
  const uint32_t W = source.width, H = source.height;
  if (uint64_t{left} + right >= W || uint64_t{top} + bottom >= H) {
    return Error("nine-slice insets must leave at least one center pixel");
  }
  const std::array<uint32_t, 4> sx = {0, left, W - right, W};
  const std::array<uint32_t, 4> sy = {0, top, H - bottom, H};
  const auto tx = nine_slice_target_edges(width, left, right);
  const auto ty = nine_slice_target_edges(height, top, bottom);
  RgbaImage canvas(width, height);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const uint32_t cw = tx[c + 1] - tx[c], ch = ty[r + 1] - ty[r];
      if (cw == 0 || ch == 0) continue;
      const uint32_t scw = sx[c + 1] - sx[c], sch = sy[r + 1] - sy[r];
      if (scw == 0 || sch == 0) continue;  // a zero inset has no source cell (and no target cell)
      RgbaImage cell = copy_rect(source, sx[c], sy[r], scw, sch);
      if (scw != cw || sch != ch) cell = resize_image(cell, cw, ch, filter);
      for (uint32_t y = 0; y < ch; ++y) {
        std::memcpy(canvas.at(tx[c], ty[r] + y), cell.row(y), size_t{cw} * 4);
      }
    }
  }
  return canvas;
}

Result<std::string> run_image_resize(const ImageResizeOptions& o) {
  TRY(check_json_output_path(o.io));
  TRY(check_image_output_path(o.io));
  TRY(check_image_dimensions(o.width, o.height));
  TRY_ASSIGN(RgbaImage resized, load_static_image_resized(o.io.file, o.width, o.height, o.filter));
  return save_local_image_result(std::move(resized), o.io, o.delivery, std::nullopt);
}

Result<std::string> run_nine_slice(const NineSliceOptions& o) {
  TRY(check_json_output_path(o.io));
  TRY(check_image_output_path(o.io));
  TRY(check_image_dimensions(o.width, o.height));
  TRY_ASSIGN(RgbaImage image, load_static_image(o.io.file));
  TRY_ASSIGN(RgbaImage out, nine_slice(image, o.width, o.height, o.left, o.right, o.top, o.bottom, o.filter));
  return save_local_image_result(std::move(out), o.io, o.delivery, std::nullopt);
}

Result<std::string> run_image_crop(const CropOptions& o) {
  TRY(check_json_output_path(o.io));
  TRY(check_image_output_path(o.io));
  TRY(check_image_dimensions(o.width, o.height));
  TRY_ASSIGN(RgbaImage image, load_static_image(o.io.file));
  TRY(check_crop_bounds(image.width, image.height, o.x, o.y, o.width, o.height));
  RgbaImage out = copy_rect(image, o.x, o.y, o.width, o.height);
  return save_local_image_result(std::move(out), o.io, o.delivery, SourceRect{o.x, o.y, o.width, o.height});
}

Result<std::string> run_trim_alpha(const TrimAlphaOptions& o) {
  TRY(check_json_output_path(o.io));
  TRY(check_image_output_path(o.io));
  TRY_ASSIGN(RgbaImage image, load_static_image(o.io.file));
  const SourceRect box = trim_alpha_box(image, o.alpha_threshold, o.padding);
  RgbaImage out = copy_rect(image, box[0], box[1], box[2], box[3]);
  return save_local_image_result(std::move(out), o.io, o.delivery, box);
}

Status check_gif_frame_budget(size_t index, uint64_t source_pixels, uint64_t target_pixels) {
  if (index >= 2000 || (uint64_t{index} + 1) * (source_pixels + target_pixels) > 250'000'000ull) {
    return Error("GIF exceeds 2000 frames or 250 million total input/output frame pixels");
  }
  return {};
}

Result<std::string> run_gif_resize(const GifResizeOptions& o) {
  TRY(check_image_dimensions(o.width, o.height));
  TRY_ASSIGN(ImageFormat format, image_format_from_extension(o.io.output));
  if (format != ImageFormat::Gif) return Error("GIF resize output must end in .gif");
  if (path_exists(o.io.output) && !o.io.overwrite) return Error("output already exists");
  TRY(check_json_output_path(o.io));

  TRY_ASSIGN(auto bytes, read_file_bytes(o.io.file));
  TRY_ASSIGN(GifScreen screen, read_gif_screen(bytes));
  TRY(check_image_dimensions(screen.width, screen.height));
  const uint64_t source_pixels = uint64_t{screen.width} * screen.height;
  const uint64_t target_pixels = uint64_t{o.width} * o.height;

  GifEncoder encoder(o.width, o.height, screen.repeat);
  size_t frames = 0;
  uint64_t duration_ms = 0;
  GifFrameSink sink;
  sink.check_screen = [](uint32_t w, uint32_t h) { return check_image_dimensions(w, h); };
  sink.before_frame = [&](size_t index) { return check_gif_frame_budget(index, source_pixels, target_pixels); };
  sink.on_frame = [&](const RgbaImage& canvas, uint32_t delay_cs) -> Status {
    RgbaImage resized = resize_image(canvas, o.width, o.height, o.filter);
    TRY(encoder.add_frame(resized, delay_cs));
    duration_ms += uint64_t{delay_cs} * 10;
    ++frames;
    return {};
  };
  TRY(decode_gif_frames(bytes, sink));
  if (frames == 0) return Error("GIF contains no frames");
  bytes.clear();
  bytes.shrink_to_fit();
  TRY_ASSIGN(auto encoded, encoder.finish());

  TRY_ASSIGN(auto context, open_local_delivery(o.delivery));
  TRY(write_output_file(o.io.output, encoded, o.io.overwrite ? WriteMode::Truncate : WriteMode::CreateNew));
  TRY_ASSIGN(auto canvas, deliver_local_files(context, {LocalArtifact{o.io.output, "image"}}));
  if (!o.io.json) return "Saved " + std::to_string(frames) + " GIF frames to " + o.io.output + "\n";
  nlohmann::json result = nlohmann::json::object();
  if (canvas) result["canvas"] = nlohmann::json::parse(*canvas, nullptr, false);
  result["durationMs"] = duration_ms;
  result["frames"] = frames;
  result["height"] = o.height;
  result["path"] = o.io.output;
  if (screen.repeat.kind == GifRepeat::Kind::Infinite)
    result["repeats"] = "infinite";
  else
    result["repeats"] = screen.repeat.count;
  result["width"] = o.width;
  return result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tandrel::local
