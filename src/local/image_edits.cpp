#include "local/image_edits.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/parallel.hpp"
#include "common/progress.hpp"
#include "image/png_write.hpp"
#include "local/gif_animation.hpp"

namespace tandrel::local {

namespace {

uint32_t saturating_add(uint32_t a, uint32_t b) {
  const uint64_t s = uint64_t{a} + b;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

Status check_json_output_path(const args::OutputArgs& io) {
  if (io.json) TRY(require_utf8_path(io.output.string(), "--output"));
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

namespace {

// The box of the pixels with alpha above a threshold, from rows seen one at a time.
class AlphaBounds {
 public:
  explicit AlphaBounds(uint8_t threshold) : threshold_(threshold) {}

  void add_row(const uint8_t* row, uint32_t width, uint32_t y) {
    uint32_t first = 0;
    while (first < width && !visible(row, first)) {
      if (first % 4 == 0 && first + 4 <= width && !any_visible4(row + size_t{first} * 4)) {
        first += 4;
        continue;
      }
      ++first;
    }
    if (first == width) return;
    uint32_t last = width - 1;
    while (!visible(row, last)) --last;
    x0_ = std::min(x0_, first);
    x1_ = std::max(x1_, last + 1);
    y0_ = std::min(y0_, y);
    y1_ = y + 1;
  }

  // The box grown by the padding and clamped to the image; the whole image when nothing is
  // visible.
  SourceRect box(uint32_t w, uint32_t h, uint32_t padding) const {
    if (x0_ == UINT32_MAX) return {0, 0, w, h};
    const uint32_t left = x0_ > padding ? x0_ - padding : 0;
    const uint32_t top = y0_ > padding ? y0_ - padding : 0;
    const uint32_t right = std::min(w, saturating_add(x1_, padding));
    const uint32_t bottom = std::min(h, saturating_add(y1_, padding));
    return {left, top, right - left, bottom - top};
  }

 private:
  bool visible(const uint8_t* row, uint32_t x) const { return row[size_t{x} * 4 + 3] > threshold_; }

  // Whether any of four pixels is visible: a transparent margin is passed over four at a time.
  bool any_visible4(const uint8_t* p) const {
    uint32_t alphas = 0;
    for (int k = 0; k < 4; ++k) alphas |= (p[k * 4 + 3] > threshold_ ? 1u : 0u) << k;
    return alphas != 0;
  }

  const uint8_t threshold_;
  uint32_t x0_ = UINT32_MAX, y0_ = UINT32_MAX, x1_ = 0, y1_ = 0;
};

}  // namespace

SourceRect trim_alpha_box(const RgbaImage& image, uint8_t alpha_threshold, uint32_t padding) {
  AlphaBounds bounds(alpha_threshold);
  for (uint32_t y = 0; y < image.height; ++y) bounds.add_row(image.row(y), image.width, y);
  return bounds.box(image.width, image.height, padding);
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

Result<CommandOutput> run_image_resize(const args::ResizeArgs& o, const LocalDeliveryArgs& delivery) {
  TRY(check_json_output_path(o.output));
  TRY(check_image_output_path(o.output));
  TRY(check_image_dimensions(o.width, o.height));
  TRY_ASSIGN(RgbaImage resized,
             load_static_image_resized(o.output.file.string(), o.width, o.height, parse_resize_filter(o.filter)));
  return save_local_image_result(std::move(resized), o.output, delivery, std::nullopt);
}

Result<CommandOutput> run_nine_slice(const args::image::NineSliceArgs& o, const LocalDeliveryArgs& delivery) {
  const args::ResizeArgs& r = o.resize;
  TRY(check_json_output_path(r.output));
  TRY(check_image_output_path(r.output));
  TRY(check_image_dimensions(r.width, r.height));
  TRY_ASSIGN(RgbaImage image, load_static_image(r.output.file.string()));
  TRY_ASSIGN(RgbaImage out,
             nine_slice(image, r.width, r.height, o.left, o.right, o.top, o.bottom, parse_resize_filter(r.filter)));
  return save_local_image_result(std::move(out), r.output, delivery, std::nullopt);
}

namespace {

// A PNG output encoded from rows as they come and written to the staged output as it is made, so
// neither the image nor its encoding is ever held whole. Nothing is placed yet.
Result<StagedFile> stage_streamed_png(const args::OutputArgs& out, uint32_t width, uint32_t height,
                                      const image::PngRowSource& rows) {
  const std::string output = out.output.string();
  TRY_ASSIGN(StagedFile file, stage_output_file(output));
  const Progress progress("write " + out.output.filename().string());
  TRY(image::encode_png_fast_streamed(
      width, height, image::PngColourSpace::Unmarked, rows,
      [&](std::span<const uint8_t> bytes) { return write_staged_output(file, output, bytes); }));
  return file;
}

// The rows [x, x + width) of the next rows of `source`, read through `row` (a whole source row);
// the first failure is kept in `read`.
image::PngRowSource cut_rows(StaticRows& source, std::vector<uint8_t>& row, uint32_t x, uint32_t width, Status& read) {
  return [&source, &row, x, width, &read](uint8_t* out) -> Status {
    read = source.read_row(row.data());
    if (read) std::memcpy(out, row.data() + size_t{x} * 4, size_t{width} * 4);
    return read;
  };
}

}  // namespace

Result<CommandOutput> run_image_crop(const args::image::CropArgs& o, const LocalDeliveryArgs& delivery) {
  TRY(check_json_output_path(o.output));
  TRY(check_image_output_path(o.output));
  TRY(check_image_dimensions(o.width, o.height));
  // Only the rows of the rectangle are kept as the source is decoded, and the rectangle is
  // encoded while the rest of the file is still read (a PNG is written to the staged output as
  // it is made); the output is placed once the whole file has been read, so a damaged tail (and
  // a rectangle outside the source) is reported as after a full load.
  TRY_ASSIGN(StaticRows source, open_static_rows(o.output.file.string()));
  const SourceRect rect{o.x, o.y, o.width, o.height};
  Status bounds = check_crop_bounds(source.width, source.height, o.x, o.y, o.width, o.height);
  TRY_ASSIGN(ImageFormat format, image_format_from_extension(o.output.output.string()));
  std::vector<uint8_t> row(size_t{source.width} * 4);
  Status read;
  const image::PngRowSource rect_row = cut_rows(source, row, o.x, o.width, read);
  if (bounds && format == ImageFormat::Png) {
    for (uint32_t y = 0; y < o.y; ++y) TRY(source.read_row(row.data()));
    Result<StagedFile> staged = stage_streamed_png(o.output, o.width, o.height, rect_row);
    TRY(std::move(read));
    source.discard_rest();
    TRY(source.finish());
    TRY_ASSIGN(StagedFile file, std::move(staged));
    return place_staged_local_image(std::move(file), o.width, o.height, o.output, delivery, rect);
  }
  std::optional<Result<EncodedImage>> encoded;
  if (bounds) {
    RgbaImage out(o.width, o.height);
    for (uint32_t y = 0; y < o.y; ++y) TRY(source.read_row(row.data()));
    for (uint32_t y = 0; y < o.height; ++y) TRY(rect_row(out.row(y)));
    source.discard_rest();
    encoded = encode_local_image(out, o.output);
  }
  TRY(source.finish());
  TRY(std::move(bounds));
  TRY_ASSIGN(EncodedImage image, std::move(*encoded));
  return save_encoded_local_image(std::move(image), o.output, delivery, rect);
}

Result<CommandOutput> run_trim_alpha(const args::image::TrimArgs& o, const LocalDeliveryArgs& delivery) {
  TRY(check_json_output_path(o.output));
  TRY(check_image_output_path(o.output));
  const std::string path = o.output.file.string();
  TRY_ASSIGN(StaticRows first, open_static_rows(path));
  if (first.image) {
    // Decoded whole anyway: cut from memory.
    const SourceRect box = trim_alpha_box(*first.image, o.alpha_threshold, o.padding);
    RgbaImage out = copy_rect(*first.image, box[0], box[1], box[2], box[3]);
    first = StaticRows{};
    return save_local_image_result(std::move(out), o.output, delivery, box);
  }
  // The box needs every row and the cut only the rows inside it, so the file is read twice: the
  // first time to its end, keeping nothing but the bounds, the second only down to the bottom of
  // the box, whose rows are encoded as they come. The whole image is never held. The first read
  // has checked the whole file, so the second leaves the rest unread.
  const uint32_t width = first.width, height = first.height;
  AlphaBounds bounds(o.alpha_threshold);
  {
    std::vector<uint8_t> row(size_t{width} * 4);
    for (uint32_t y = 0; y < height; ++y) {
      TRY(first.read_row(row.data()));
      bounds.add_row(row.data(), width, y);
    }
    TRY(first.finish());
  }
  first = StaticRows{};
  const SourceRect box = bounds.box(width, height, o.padding);
  TRY_ASSIGN(StaticRows second, open_static_rows(path));
  if (second.width != width || second.height != height) {
    return Error("the input changed while it was read; run the command again");
  }
  std::vector<uint8_t> row(size_t{width} * 4);
  for (uint32_t y = 0; y < box[1]; ++y) TRY(second.read_row(row.data()));
  Status read;
  const image::PngRowSource box_row = cut_rows(second, row, box[0], box[2], read);
  TRY_ASSIGN(ImageFormat format, image_format_from_extension(o.output.output.string()));
  if (format == ImageFormat::Png) {
    Result<StagedFile> staged = stage_streamed_png(o.output, box[2], box[3], box_row);
    TRY(std::move(read));
    TRY_ASSIGN(StagedFile file, std::move(staged));
    second = StaticRows{};
    return place_staged_local_image(std::move(file), box[2], box[3], o.output, delivery, box);
  }
  RgbaImage out(box[2], box[3]);
  for (uint32_t y = 0; y < box[3]; ++y) TRY(box_row(out.row(y)));
  second = StaticRows{};
  TRY_ASSIGN(EncodedImage image, encode_local_image(out, o.output));
  out = RgbaImage();
  return save_encoded_local_image(std::move(image), o.output, delivery, box);
}

Status check_gif_frame_budget(size_t index, uint64_t source_pixels, uint64_t target_pixels) {
  if (index >= 2000 || (uint64_t{index} + 1) * (source_pixels + target_pixels) > 250'000'000ull) {
    return Error("GIF exceeds 2000 frames or 250 million total input/output frame pixels");
  }
  return {};
}

size_t gif_resize_batch_frames(uint64_t source_pixels, uint64_t target_pixels) {
  // Per frame in flight: the composed screen, its decoded indices and those of the frame of the
  // next batch decoded meanwhile, the resized frame, its indices and its encoded bytes.
  const uint64_t per_frame = std::max<uint64_t>(source_pixels * 6 + target_pixels * 6, 1);
  return static_cast<size_t>(std::clamp<uint64_t>(kGifResizeBatchBytes / per_frame, 1, parallel_threads()));
}

Result<CommandOutput> run_gif_resize(const args::ResizeArgs& o, const LocalDeliveryArgs& delivery) {
  const std::string output = o.output.output.string();
  const ResizeFilter filter = parse_resize_filter(o.filter);
  TRY(check_image_dimensions(o.width, o.height));
  TRY_ASSIGN(ImageFormat format, image_format_from_extension(output));
  if (format != ImageFormat::Gif) return Error("GIF resize output must end in .gif");
  if (path_exists(output) && !o.output.overwrite) return Error("output already exists");
  TRY(check_json_output_path(o.output));

  TRY_ASSIGN(auto bytes, read_file_bytes(o.output.file));
  TRY_ASSIGN(GifScreen screen, read_gif_screen(bytes));
  TRY(check_image_dimensions(screen.width, screen.height));
  const uint64_t source_pixels = uint64_t{screen.width} * screen.height;
  const uint64_t target_pixels = uint64_t{o.width} * o.height;

  GifEncoder encoder(o.width, o.height, screen.repeat);
  size_t frames = 0;
  uint64_t duration_ms = 0;
  GifFrameBatchSink sink;
  sink.check_screen = [](uint32_t w, uint32_t h) { return check_image_dimensions(w, h); };
  sink.before_frame = [&](size_t index) { return check_gif_frame_budget(index, source_pixels, target_pixels); };
  sink.frames_per_batch = gif_resize_batch_frames(source_pixels, target_pixels);
  const Progress progress("resize " + o.output.file.filename().string());
  // The frames of a batch are resized and encoded side by side (one batch of one frame resizes
  // on every core instead), then written in order.
  const ImageResizer resize(screen.width, screen.height, o.width, o.height, filter);
  std::vector<std::vector<uint8_t>> frame_bytes;
  std::vector<Status> statuses;
  sink.on_batch_beside = [&](std::span<const GifComposedFrame> batch, const GifSideWork& side) -> Status {
    frame_bytes.assign(batch.size(), {});
    statuses.assign(batch.size(), Status{});
    auto handle = [&](size_t i) {
      const RgbaImage resized = resize(*batch[i].canvas);
      Result<std::vector<uint8_t>> frame = encoder.encode_frame(resized, batch[i].delay_cs);
      if (frame)
        frame_bytes[i] = std::move(frame).value();
      else
        statuses[i] = std::move(frame).error();
    };
    if (batch.size() == 1) {
      handle(0);
      parallel_for(side.count, side.run);
    } else {
      // The decoding of the next batch fills in after the frames (which take longer).
      parallel_for(batch.size() + side.count, [&](size_t i) {
        if (i < batch.size())
          handle(i);
        else
          side.run(i - batch.size());
      });
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      TRY(std::move(statuses[i]));
      TRY(encoder.add_encoded_frame(frame_bytes[i]));
      duration_ms += uint64_t{batch[i].delay_cs} * 10;
      progress.items("frames", ++frames, std::nullopt);
    }
    return {};
  };
  TRY(decode_gif_frame_batches(bytes, sink));
  if (frames == 0) return Error("GIF contains no frames");
  bytes.clear();
  bytes.shrink_to_fit();
  TRY_ASSIGN(auto encoded, encoder.finish());

  TRY_ASSIGN(auto context, open_local_delivery(delivery));
  TRY(write_output_file(output, encoded, o.output.overwrite ? WriteMode::Truncate : WriteMode::CreateNew));
  TRY_ASSIGN(auto canvas, deliver_local_files(context, {LocalArtifact{output, "image"}}));
  if (!o.output.json) return text_output("Saved " + std::to_string(frames) + " GIF frames to " + output + "\n");
  nlohmann::json result = nlohmann::json::object();
  if (canvas) result["canvas"] = std::move(*canvas);
  result["durationMs"] = duration_ms;
  result["frames"] = frames;
  result["height"] = o.height;
  result["path"] = output;
  if (screen.repeat.kind == GifRepeat::Kind::Infinite)
    result["repeats"] = "infinite";
  else
    result["repeats"] = screen.repeat.count;
  result["width"] = o.width;
  return text_output(result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace tandrel::local
