/*
 * Carries extracted video frames through to a finished frame directory. Listing sorts the paths
 * and establishes one shared size, choosing a crop checks it against that size, and writing
 * decodes each raw frame, cuts it, optionally scales and centres it, and encodes it under a
 * numbered name. Later steps lean on the earlier checks: the fit divides by the cut frame's sides
 * without testing them for zero. Output gathers in a staging directory that takes the target's
 * place only after the last frame is written, so a frame that fails part-way leaves an existing
 * result alone.
 */
#include "local/animation_frames.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/os_error.hpp"
#include "common/staged_directory.hpp"
#include "common/utf8.hpp"
#include "local/image_file.hpp"
#include "local/local_image.hpp"
#include "local/resample.hpp"

namespace tandrel::local {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Gives the decoder check_image_dimensions as its size check, and adds the path to a failure so
// the message tells which of many frames is meant.
Result<RgbaImage> decode_raw_frame(const std::string& path) {
  auto image = decode_png_file(path, [](uint32_t w, uint32_t h) { return check_image_dimensions(w, h); });
  if (!image) return error_with_cause("decode raw frame " + path, std::move(image).error());
  return image;
}

// Reads only the head of the file, since listing needs each frame's size but not its pixels.
Result<std::array<uint32_t, 2>> raw_frame_size(const std::string& path) {
  auto head = read_file_head(path, 64 * 1024);
  if (!head) return error_with_cause("read raw frame dimensions " + path, std::move(head).error());
  const auto format = sniff_image_format(*head);
  if (!format) return Error("read raw frame dimensions " + path + ": the image format could not be determined");
  auto header = read_image_header(*format, *head);
  if (!header) return error_with_cause("read raw frame dimensions " + path, std::move(header).error());
  return std::array<uint32_t, 2>{header->width, header->height};
}

// Matte rows from the top and bottom, matte columns from the left and right.
struct MatteBorders {
  uint32_t top = 0;
  uint32_t bottom = 0;
  uint32_t left = 0;
  uint32_t right = 0;
};

// Counts matte lines inward from each edge and stops at the first that is not matte, so matte
// enclosed by content is not counted. The four counts are independent: on a wholly matte 100x80
// frame top and bottom both reach 80 and left and right both reach 100, which the caller must
// recognise as no content.
MatteBorders matte_borders(const RgbaImage& image) {
  MatteBorders b;
  const uint32_t w = image.width;
  const uint32_t h = image.height;
  while (b.top < h && is_matte_row(image, b.top)) ++b.top;
  while (b.bottom < h && is_matte_row(image, h - 1 - b.bottom)) ++b.bottom;
  while (b.left < w && is_matte_column(image, b.left)) ++b.left;
  while (b.right < w && is_matte_column(image, w - 1 - b.right)) ++b.right;
  return b;
}

// Decodes every frame and narrows the crop to the intersection of their content boxes: the largest
// left and top, the smallest right and bottom. Contents spanning columns 10..90 and 20..95 share
// 20..90.
Result<StageCrop> automatic_crop(const RawFrames& frames) {
  const uint32_t w = frames.width;
  const uint32_t h = frames.height;
  StageCrop crop{0, 0, w, h};
  for (const std::string& path : frames.paths) {
    TRY_ASSIGN(RgbaImage image, decode_raw_frame(path));
    const MatteBorders b = matte_borders(image);
    // The borders are counted on the decoded image but subtracted from the listed size, so the
    // guard keeps the unsigned result from wrapping. A wholly matte frame yields 0 here and is
    // refused by the next test.
    const uint32_t content_bottom = h > b.bottom ? h - b.bottom : 0;
    const uint32_t content_right = w > b.right ? w - b.right : 0;
    if (content_bottom <= b.top || content_right <= b.left) {
      return Error("auto fixed stage crop requires a non-empty content area in " + path +
                   "; use --fixed-crop none or explicit coordinates");
    }
    // Matte on a single edge is enough, but one frame without any stops the whole automatic crop.
    if (b.top == 0 && b.bottom == 0 && b.left == 0 && b.right == 0) {
      return Error("auto fixed stage crop requires #FF00FF matte pixels on frame edges; " + path + " has none");
    }
    crop.left = std::max(crop.left, b.left);
    crop.top = std::max(crop.top, b.top);
    crop.right = std::min(crop.right, content_right);
    crop.bottom = std::min(crop.bottom, content_bottom);
  }
  // Frames can each have content and still share none: spans 0..40 and 60..100 leave left at 60
  // and right at 40.
  if (crop.left >= crop.right || crop.top >= crop.bottom) {
    return Error("auto fixed stage crop has no shared #FF00FF matte area across frames");
  }
  return crop;
}

// Splits at commas and accepts blanks and one leading plus sign around each number. Only the
// syntax is settled here; order and bounds are left to choose_stage_crop.
Result<StageCrop> explicit_crop(std::string_view text) {
  const std::string usage = "--fixed-crop must be none, auto, or LEFT,TOP,RIGHT,BOTTOM";
  std::vector<uint32_t> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        trim_ascii_space(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    std::string_view digits = piece;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Parsing must consume the whole piece, so "12px" fails although 12 was read. A minus sign or
    // a number above 4294967295 comes back as an error code.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return Error(usage + "; invalid value " + json(std::string(piece)).dump());
    }
    values.push_back(value);
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals the text length; substr allows that and gives an empty
    // piece, which is refused.
    start = comma + 1;
  }
  if (values.size() != 4) return Error(usage);
  return StageCrop{values[0], values[1], values[2], values[3]};
}

// Clamps right and bottom to the image first, then left and top to those, so the subtractions
// cannot wrap. A crop lying outside the image becomes an empty rectangle.
RgbaImage cut_out(const RgbaImage& image, const StageCrop& crop) {
  const uint32_t right = std::min(crop.right, image.width);
  const uint32_t bottom = std::min(crop.bottom, image.height);
  const uint32_t left = std::min(crop.left, right);
  const uint32_t top = std::min(crop.top, bottom);
  return copy_rect(image, left, top, right - left, bottom - top);
}

// Copies row by row, four bytes per pixel. A frame reaching past the canvas is cut at the right
// and bottom, and the guarded subtractions make an offset beyond the canvas copy nothing.
RgbaImage place_on_canvas(const RgbaImage& frame, uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  RgbaImage canvas(width, height);
  const uint32_t rows = std::min(frame.height, height > y ? height - y : 0);
  const uint32_t columns = std::min(frame.width, width > x ? width - x : 0);
  for (uint32_t row = 0; row < rows; ++row) {
    std::copy_n(frame.row(row), std::size_t{columns} * 4, canvas.at(x, y + row));
  }
  return canvas;
}

}  // namespace

json stage_crop_json(const StageCrop& crop) {
  return json{{"bottom", crop.bottom}, {"left", crop.left}, {"right", crop.right}, {"top", crop.top}};
}

bool is_matte_pixel(const std::uint8_t* p) { return p[0] >= 220 && p[1] <= 45 && p[2] >= 220 && p[3] >= 250; }

// A share instead of an exact match tolerates a few stray pixels: in a row of 100, 98 matte pixels
// suffice and 97 do not. An empty row counts as not matte, which also avoids dividing by zero.
bool is_matte_row(const RgbaImage& image, std::uint32_t y) {
  if (image.width == 0) return false;
  std::size_t matte = 0;
  for (uint32_t x = 0; x < image.width; ++x) matte += is_matte_pixel(image.at(x, y)) ? 1 : 0;
  return double(matte) / double(image.width) >= 0.98;
}

// The same share taken down a column: at height 1080 it needs 1059 matte pixels, since 1058 give
// about 0.9796.
bool is_matte_column(const RgbaImage& image, std::uint32_t x) {
  if (image.height == 0) return false;
  std::size_t matte = 0;
  for (uint32_t y = 0; y < image.height; ++y) matte += is_matte_pixel(image.at(x, y)) ? 1 : 0;
  return double(matte) / double(image.height) >= 0.98;
}

Result<RawFrames> list_raw_frames(const std::string& directory) {
  RawFrames frames;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return os_error(ec.value()).context("read raw frame directory " + directory);
  for (auto entry = fs::begin(it); entry != fs::end(it); entry.increment(ec)) {
    if (ec) return os_error(ec.value()).context("read raw frame directory " + directory);
    if (entry->path().extension() == ".png") frames.paths.push_back(entry->path().string());
  }
  // A failed increment ends the loop by producing the end iterator, so the error has to be looked
  // at once more here.
  if (ec) return os_error(ec.value()).context("read raw frame directory " + directory);
  // This order becomes the frame order of the output, because write_stage_frames numbers frames by
  // their position in the list.
  std::sort(frames.paths.begin(), frames.paths.end());
  if (frames.paths.empty()) return Error("raw video extraction did not produce PNG frames");
  TRY_ASSIGN(auto first, raw_frame_size(frames.paths.front()));
  // Testing the first frame is enough, as the loop below holds the others to the same size.
  if (first[0] == 0 || first[1] == 0) return Error("raw video frames must have non-zero dimensions");
  frames.width = first[0];
  frames.height = first[1];
  for (std::size_t i = 1; i < frames.paths.size(); ++i) {
    TRY_ASSIGN(auto size, raw_frame_size(frames.paths[i]));
    if (size != first) {
      return Error("raw video frame dimensions are inconsistent: " + frames.paths[i] + " is " +
                   std::to_string(size[0]) + "x" + std::to_string(size[1]) + ", expected " + std::to_string(first[0]) +
                   "x" + std::to_string(first[1]));
    }
  }
  return frames;
}

Result<StageCrop> choose_stage_crop(const RawFrames& frames, std::string_view fixed_crop) {
  const std::string_view text = trim_ascii_space(fixed_crop);
  StageCrop crop;
  if (ascii_iequals(text, "none")) {
    crop = {0, 0, frames.width, frames.height};
  } else if (ascii_iequals(text, "auto")) {
    TRY_ASSIGN(crop, automatic_crop(frames));
  } else {
    TRY_ASSIGN(crop, explicit_crop(text));
  }
  // Applied to all three ways of choosing a crop. Right and bottom are exclusive and may equal the
  // frame size: for 1280x720 the crop 0,0,1280,720 passes and 0,0,1281,720 fails. What passes
  // holds at least one pixel, which the division in fit_into depends on.
  if (crop.left >= crop.right || crop.top >= crop.bottom || crop.right > frames.width || crop.bottom > frames.height) {
    return Error("fixed stage crop " + std::to_string(crop.left) + "," + std::to_string(crop.top) + "," +
                 std::to_string(crop.right) + "," + std::to_string(crop.bottom) + " is outside raw frame bounds " +
                 std::to_string(frames.width) + "x" + std::to_string(frames.height));
  }
  return crop;
}

// The smaller of the two ratios is used so that both sides fit. A 1920x1080 crop into 512x512 has
// ratios of about 0.267 and 0.474, giving 512x288 at x 0, y 112. Both crop sides must be non-zero.
FittedFrame fit_into(std::uint32_t crop_width, std::uint32_t crop_height, std::uint32_t target_width,
                     std::uint32_t target_height) {
  const double scale = std::min(double(target_width) / double(crop_width), double(target_height) / double(crop_height));
  auto scaled = [scale](std::uint32_t side) {
    const double value = std::round(double(side) * scale);  // half away from zero
    // Keeps a thin crop visible: 1000x1 into 100x100 scales the height to 0.1, which rounds to 0
    // and is raised to 1. The upper bound keeps the cast within range.
    return static_cast<std::uint32_t>(std::clamp(value, 1.0, 4294967295.0));
  };
  FittedFrame fit{scaled(crop_width), scaled(crop_height), 0, 0};
  // An odd remainder leaves its extra pixel on the right, or at the bottom for y: 5 spare columns
  // give an offset of 2.
  fit.x = target_width > fit.width ? (target_width - fit.width) / 2 : 0;
  fit.y = target_height > fit.height ? (target_height - fit.height) / 2 : 0;
  return fit;
}

// Format, name and overwrite are settled before any frame is decoded. Frames are then handled one
// at a time, so the pixels of the whole animation are never held together.
Status write_stage_frames(const RawFrames& frames, const StageCrop& crop,
                          const std::optional<std::array<std::uint32_t, 2>>& target, std::string_view format_text,
                          const fs::path& stage_dir, bool overwrite) {
  const std::string format = ascii_lower(format_text);
  if (format != "png" && format != "webp") return Error("unsupported frame format " + std::string(format_text));

  // The staged-write rule: a new temporary sibling, filled, then renamed into place.
  if (const fs::path parent = stage_dir.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return os_error(ec.value()).context("create stage output parent " + parent.string());
  }
  const std::string name = stage_dir.filename().string();
  // A path with a trailing slash has an empty filename and is refused here as well.
  if (name.empty() || name == "." || name == "..") {
    return Error("stage output must name a directory: " + stage_dir.string());
  }
  const bool exists = entry_exists(stage_dir);
  if (exists && !fs::is_directory(stage_dir)) return Error("stage output must be a directory: " + stage_dir.string());
  if (exists && !overwrite) {
    return Error("output directory already exists: " + stage_dir.string() + " (use --overwrite)");
  }
  auto staged = StagedDirectory::create(stage_dir);
  if (!staged)
    return error_with_cause("create stage output directory " + stage_dir.string(), std::move(staged).error());

  for (std::size_t i = 0; i < frames.paths.size(); ++i) {
    TRY_ASSIGN(RgbaImage raw, decode_raw_frame(frames.paths[i]));
    RgbaImage frame = cut_out(raw, crop);
    if (target) {
      const FittedFrame fit = fit_into(frame.width, frame.height, (*target)[0], (*target)[1]);
      frame = place_on_canvas(resize_image(frame, fit.width, fit.height, ResizeFilter::Lanczos3), (*target)[0],
                              (*target)[1], fit.x, fit.y);
    }
    char file[32];
    // Numbers start at 1, and padding to four digits keeps text order equal to frame order up to
    // 9999, which the sort in write_animation_manifest relies on. The buffer has room even for a
    // 20-digit index.
    std::snprintf(file, sizeof file, "frame-%04zu.", i + 1);
    const std::string file_name = file + format;
    auto encoded = format == "png" ? encode_png(frame) : encode_webp_lossless(frame);
    if (!encoded)
      return error_with_cause("write stage frame " + (stage_dir / file_name).string(), std::move(encoded).error());
    // The file goes into the staging directory, while the added context names its final path, the
    // one the caller knows.
    if (Status written = write_new_file(staged->path() / file_name, *encoded, Sync::no, PathInError::yes); !written) {
      return error_with_cause("write stage frame " + (stage_dir / file_name).string(), std::move(written).error());
    }
  }

  // Reached only when all frames are written. The callback words the error according to the step
  // of the replacement that failed.
  return staged->commit_replacing([&](const ReplaceFailure& failure) -> std::optional<Error> {
    switch (failure.step) {
      case ReplaceFailure::Step::move_aside:
        return Error("move existing output directory " + stage_dir.string() + " to backup: " + failure.cause.full());
      case ReplaceFailure::Step::move_in:
        return Error("move stage frame directory " + failure.staged.string() + " to " + stage_dir.string() + ": " +
                     failure.cause.full());
      case ReplaceFailure::Step::remove_backup:
        return Error(failure.cause).context("remove previous output backup " + failure.backup.string());
    }
    return std::nullopt;
  });
}

// Does no staging of its own, so the given directory must already be complete. Overwriting is
// decided first, so a refusal does not even create parent directories.
Result<fs::path> install_staged_directory(const fs::path& staged, const fs::path& destination, bool overwrite) {
  const bool exists = entry_exists(destination);
  if (exists && !overwrite) {
    return Error("output directory already exists: " + destination.string() + " (use --overwrite)");
  }
  if (const fs::path parent = destination.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return os_error(ec.value()).context("create output parent " + parent.string());
  }
  TRY(replace_directory(staged, destination, [&](const ReplaceFailure& failure) -> std::optional<Error> {
    switch (failure.step) {
      case ReplaceFailure::Step::move_aside:
        return Error(failure.cause).context("move existing output " + destination.string() + " to backup");
      case ReplaceFailure::Step::move_in:
        return Error(failure.cause).context("move staged frames to " + destination.string());
      // The message names the backup path, so a leftover copy of the previous output can be found.
      case ReplaceFailure::Step::remove_backup:
        return Error(failure.cause).context("remove previous output backup " + failure.backup.string());
    }
    return std::nullopt;
  }));
  return destination;
}

}  // namespace tandrel::local
