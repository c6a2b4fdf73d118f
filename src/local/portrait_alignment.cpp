/*
 * Scales a generated figure to the visible height of the one in an original image, moves it onto a
 * canvas of the original's size and measures the outcome again. The align step reads files but
 * writes none: it hands the canvas and a report to the command step, which alone touches the disk.
 * All positions come from one alpha-threshold measurement, run on the original, the generated, the
 * scaled and the final image, so the numbers compare directly. The command step opens the delivery
 * first, then writes the report, then replaces the original, so a failure in the first two leaves
 * the original untouched.
 */
#include "local/portrait_alignment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/ascii_text.hpp"
#include "common/os_error.hpp"
#include "common/staged_file.hpp"
#include "local/tool_files.hpp"

namespace tandrel::local {

namespace fs = std::filesystem;

// The lambda gathers each failure after the file check, including those returned by the TRY
// macros, so that one place can add the path to the message. Errors from check_image_file are
// passed on as they are.
Result<RgbaImage> decode_rgba_image(const std::string& path) {
  TRY(check_image_file(path));
  auto decoded = [&]() -> Result<RgbaImage> {
    TRY_ASSIGN(auto head, read_file_head(path, 32));
    ImageFormat format{};
    // The content decides the format; the extension counts only when the first bytes are not
    // recognised.
    if (auto sniffed = sniff_image_format(head)) {
      format = *sniffed;
    } else {
      TRY_ASSIGN(format, image_format_from_extension(path));
    }
    const DimensionCheck guard = [](uint32_t w, uint32_t h) { return check_image_dimensions(w, h); };
    if (format == ImageFormat::Png) return decode_png_file(path, guard);
    TRY_ASSIGN(auto bytes, read_file_bytes(path));
    // The guard runs on the size the container reports, before any pixel is decoded.
    if (format != ImageFormat::Gif) {
      TRY_ASSIGN(ImageHeader header, read_image_header(format, bytes));
      TRY(check_image_dimensions(header.width, header.height));
    }
    // A GIF skips the header check above, so the guard passed here is its only dimension check in
    // this function.
    return decode_image(format, bytes, guard);
  }();
  if (!decoded) return error_with_cause("decode image: " + path, std::move(decoded).error());
  return decoded;
}

// Scans row by row for the first and last visible pixel and widens the box with them. A threshold
// of 0 makes every pixel visible, so the box is then the whole image.
Result<PortraitGeometry> measure_portrait_geometry(const RgbaImage& image, uint8_t alpha_threshold) {
  uint32_t x0 = std::numeric_limits<uint32_t>::max(), y0 = x0, x1 = 0, y1 = 0;
  bool any = false;
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.row(y);
    // A value of first equal to the width means that no visible pixel was found in this row, since
    // real columns end at width - 1.
    uint32_t first = image.width, last = 0;
    for (uint32_t x = 0; x < image.width; ++x) {
      if (row[size_t{x} * 4 + 3] >= alpha_threshold) {
        if (first == image.width) first = x;
        last = x;
      }
    }
    if (first == image.width) continue;
    any = true;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last + 1);
    y0 = std::min(y0, y);
    // Rows are visited from top to bottom, so the latest visible row sets the exclusive lower edge
    // without a max.
    y1 = y + 1;
  }
  // Success therefore implies a width and height of at least 1, which the divisions in
  // align_portrait rely on.
  if (!any) return Error("image has no visible alpha content");
  PortraitGeometry g;
  g.bbox = {x0, y0, x1, y1};
  g.width = x1 - x0;
  g.height = y1 - y0;
  // The centre can fall on a half: x0 = 10 and x1 = 21 give 15.5.
  g.center = (double(x0) + double(x1)) / 2.0;
  g.bottom = y1;
  return g;
}

namespace {

// Moves a box edge by an offset in 64 bits and clamps it to the uint32_t range: 10 moved by -15
// gives 0, not a wrapped huge number.
uint32_t saturating_shift(uint32_t value, int64_t offset) {
  const int64_t sum = int64_t{value} + offset;
  if (sum < 0) return 0;
  if (sum > int64_t{std::numeric_limits<uint32_t>::max()}) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(sum);
}

int64_t round_to_i64(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  // The bounds are 2^63 as doubles. Casting a double outside the int64_t range is undefined, so
  // both ends are caught before the cast.
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

// Subtracts in 64 bits because the unsigned difference 3 - 5 would wrap; here it gives 2.
int32_t abs_difference_i32(uint32_t a, uint32_t b) {
  const int64_t d = std::llabs(int64_t{a} - int64_t{b});
  return d > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(d);
}

// The scaled side: round(side x scale), at least 1, bounded so the guard can judge it.
uint32_t scaled_side(uint32_t side, double scale) {
  const double v = std::round(double(side) * scale);
  // Written as a negation so that NaN also ends up as 1. A side of 3 at scale 0.1 rounds to 0 and
  // becomes 1 as well.
  if (!(v >= 1.0)) return 1;
  if (v > 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// The canonical form serves only to tell whether two paths name the same file; decoding and
// writing keep the path as given. The out string is set only on success.
Status canonical_input(const std::string& path, const char* option, std::string& out) {
  auto resolved = canonical_path(path);
  if (!resolved) return error_with_cause(std::string("stat ") + option + ": " + path, std::move(resolved).error());
  out = std::move(*resolved);
  return {};
}

template <class Json>
Json geometry_json(const PortraitGeometry& g) {
  Json j = Json::object();
  j["bbox"] = Json::array({g.bbox[0], g.bbox[1], g.bbox[2], g.bbox[3]});
  j["width"] = g.width;
  j["height"] = g.height;
  j["center"] = g.center;
  j["bottom"] = g.bottom;
  return j;
}

// With ordered_json the order of these assignments is the order of the printed keys, so moving a
// line changes the report text; with plain json the keys are sorted.
template <class Json>
Json report_json(const PortraitReport& r) {
  Json errors = Json::object();
  errors["height_ratio"] = r.errors.height_ratio;
  errors["baseline_px"] = r.errors.baseline_px;
  errors["top_px"] = r.errors.top_px;
  errors["axis_px"] = r.errors.axis_px;
  errors["clipped"] = r.errors.clipped;
  Json j = Json::object();
  j["accepted"] = r.accepted;
  j["scale"] = r.scale;
  j["original"] = geometry_json<Json>(r.original);
  j["generated"] = geometry_json<Json>(r.generated);
  j["aligned"] = geometry_json<Json>(r.aligned);
  j["errors"] = std::move(errors);
  j["output"] = r.output;
  return j;
}

Status replace_original(const std::string& original, const RgbaImage& canvas) {
  struct stat st {};
  if (::stat(original.c_str(), &st) != 0) {
    return error_with_cause("stat original portrait: " + original, Error(os_error_text(errno)));
  }
  const fs::path path(original);
  std::string name = path.filename().string();
  // An empty or non-UTF-8 file name falls back to a fixed one. For hero.png the temporary name is
  // built from ".hero.png.align-" and ".tmp".
  if (name.empty() || !require_utf8_path(name, "portrait")) name = "portrait";
  const TempName temp_name = TempName::of_kind("." + name + ".align-", ".tmp");

  // The aligned image goes to a hidden file beside the original and is renamed over it, so readers
  // see the old image or the new one, never a part.
  auto encoded = encode_png(canvas);
  // Encoding comes before the temporary file is created, so a failed encoding leaves nothing on
  // disk.
  if (!encoded) return error_with_cause("encode aligned portrait", std::move(encoded).error());
  Result<StagedFile> temp = StagedFile::create(original, temp_name, 0600);
  if (!temp) return error_with_cause("encode aligned portrait", std::move(temp).error());
  if (auto s = temp->write(*encoded); !s) return error_with_cause("encode aligned portrait", std::move(s).error());
  // The file starts as 0600 and takes over the original's permission bits before the commit, so
  // the final name never shows the narrower mode. The mask drops the file type bits from st_mode.
  if (auto s = temp->set_mode(st.st_mode & 07777); !s) {
    return error_with_cause("set aligned portrait permissions", std::move(s).error());
  }
  if (auto s = temp->commit(Commit::replace); !s) {
    return error_with_cause("replace original portrait", std::move(s).error());
  }
  return {};
}

}  // namespace

// Bad input ends in an Error, while a poor fit is a normal result whose report has accepted set to
// false. The path and tolerance checks come first because they cost far less than decoding.
Result<PortraitAlignment> align_portrait(const args::image::AlignPortraitArgs& o) {
  const std::string original_path = o.original.string(), generated_path = o.generated.string();
  const std::optional<std::string> report_path = o.report ? std::optional(o.report->string()) : std::nullopt;
  if (!ascii_iequals(fs::path(original_path).extension().string(), ".png")) {
    return Error("--original must be a .png file because align-portrait writes an RGBA PNG in place");
  }
  std::string original_canonical, generated_canonical;
  TRY(canonical_input(original_path, "--original", original_canonical));
  TRY(canonical_input(generated_path, "--generated", generated_canonical));
  if (original_canonical == generated_canonical) return Error("--original and --generated must be different files");
  if (o.height_tolerance < 0 || o.baseline_tolerance < 0 || o.top_tolerance < 0 || o.axis_tolerance < 0) {
    return Error("portrait geometry tolerances must not be negative");
  }
  // A report written over an input would destroy the image the command promises not to touch.
  if (report_path && path_exists(*report_path)) {
    if (auto report = canonical_path(*report_path);
        report && (*report == original_canonical || *report == generated_canonical)) {
      return Error("--report must not name an input image");
    }
  }
  // The path ends up in the report's output field, and nlohmann's dump throws on invalid UTF-8.
  TRY(require_utf8_path(original_path, "--original"));

  TRY_ASSIGN(RgbaImage original, decode_rgba_image(original_path));
  TRY_ASSIGN(RgbaImage generated, decode_rgba_image(generated_path));
  TRY_ASSIGN(PortraitGeometry og, measure_portrait_geometry(original, o.alpha_threshold));
  TRY_ASSIGN(PortraitGeometry gg, measure_portrait_geometry(generated, o.alpha_threshold));

  // The ratio is taken from the figures, not the images: a 400 pixel original figure and an 800
  // pixel generated one give 0.5, so a 1024x1536 image becomes 512x768.
  const double scale = double(og.height) / double(gg.height);
  const uint32_t sw = scaled_side(generated.width, scale);
  const uint32_t sh = scaled_side(generated.height, scale);
  // A tiny generated figure against a tall original scales the whole image up by the same
  // factor; the scaled image is held the same limits as a decoded one.
  if (auto s = check_image_dimensions(sw, sh); !s) {
    return error_with_cause(
        "scaled generated portrait would be " + std::to_string(sw) + "x" + std::to_string(sh) + " pixels",
        std::move(s).error());
  }
  RgbaImage scaled = resize_image(generated, sw, sh, ResizeFilter::CatmullRom);
  generated = RgbaImage();
  // Measured anew rather than derived from gg, because resampling and rounding shift the alpha
  // edges. This fails if no pixel of the scaled image reaches the threshold.
  TRY_ASSIGN(PortraitGeometry sg, measure_portrait_geometry(scaled, o.alpha_threshold));

  // Whole-pixel moves can leave up to half a pixel on the axis: centres 50.5 and 48 give 2.5,
  // rounded to 3, and an axis error of 0.5. An axis tolerance of 0 rejects that.
  const int64_t dx = round_to_i64(og.center - sg.center);
  const int64_t dy = int64_t{og.bottom} - int64_t{sg.bottom};

  // Source-over onto a fully transparent canvas leaves every source pixel as it is (straight
  // alpha over nothing), so the covered part is copied; the rest stays transparent.
  RgbaImage canvas(original.width, original.height);
  const int64_t cw = canvas.width, ch = canvas.height;
  // Intersects the moved image with the canvas. With dx = -5, a scaled width of 100 and a canvas
  // width of 80, columns 0 to 79 are filled from source column 5 on.
  const int64_t from_x = std::max<int64_t>(0, dx), to_x = std::min<int64_t>(cw, dx + int64_t{scaled.width});
  const int64_t from_y = std::max<int64_t>(0, dy), to_y = std::min<int64_t>(ch, dy + int64_t{scaled.height});
  // Without horizontal overlap the copy length would be zero or negative; the row loop needs no
  // such test, as it simply does not run.
  if (from_x < to_x) {
    for (int64_t y = from_y; y < to_y; ++y) {
      const uint8_t* src = scaled.at(static_cast<uint32_t>(from_x - dx), static_cast<uint32_t>(y - dy));
      std::copy(src, src + (to_x - from_x) * 4, canvas.at(static_cast<uint32_t>(from_x), static_cast<uint32_t>(y)));
    }
  }
  scaled = RgbaImage();

  // Uses the box measured before placement, since the canvas no longer shows what was cut off.
  const uint32_t sx0 = saturating_shift(sg.bbox[0], dx), sx1 = saturating_shift(sg.bbox[2], dx);
  const uint32_t sy0 = saturating_shift(sg.bbox[1], dy), sy1 = saturating_shift(sg.bbox[3], dy);
  // Saturation turns a negative edge into 0, so moves to the left or up are tested on dx and dy
  // themselves. They count as clipped even if only transparent margin is lost.
  const bool clipped =
      dx < 0 || dy < 0 || sx0 > canvas.width || sx1 > canvas.width || sy0 > canvas.height || sy1 > canvas.height;

  TRY_ASSIGN(PortraitGeometry ag, measure_portrait_geometry(canvas, o.alpha_threshold));

  PortraitAlignment result;
  PortraitReport& r = result.report;
  r.scale = scale;
  r.original = og;
  r.generated = gg;
  r.aligned = ag;
  r.errors.height_ratio = std::fabs(double(ag.height) - double(og.height)) / double(og.height);
  r.errors.baseline_px = abs_difference_i32(ag.bottom, og.bottom);
  r.errors.top_px = abs_difference_i32(ag.bbox[1], og.bbox[1]);
  r.errors.axis_px = std::fabs(ag.center - og.center);
  r.errors.clipped = clipped;
  // Limits are inclusive, and clipping rejects the portrait whatever the tolerances are.
  r.accepted = r.errors.height_ratio <= o.height_tolerance && r.errors.baseline_px <= o.baseline_tolerance &&
               r.errors.top_px <= o.top_tolerance && r.errors.axis_px <= double(o.axis_tolerance) && !clipped;
  r.output = original_path;
  result.canvas = std::move(canvas);
  return result;
}

Result<std::string> portrait_report_text(const PortraitReport& report) {
  try {
    return report_json<nlohmann::ordered_json>(report).dump(2);
  } catch (const std::exception& e) {
    return error_with_cause("encode portrait alignment report", Error(e.what()));
  }
}

nlohmann::json portrait_report_value(const PortraitReport& report) { return report_json<nlohmann::json>(report); }

Result<CommandOutput> run_align_portrait(const args::image::AlignPortraitArgs& o,
                                         const LocalDeliveryArgs& delivery_args) {
  const std::string original = o.original.string();
  TRY_ASSIGN(PortraitAlignment alignment, align_portrait(o));
  const PortraitReport& report = alignment.report;
  std::optional<LocalDeliveryContext> delivery;
  if (report.accepted) {
    // Opened before any file is written, and only for an accepted portrait, so a failure here
    // changes nothing.
    TRY_ASSIGN(delivery, open_local_delivery(delivery_args));
  }
  TRY_ASSIGN(std::string text, portrait_report_text(report));
  // The report is written for rejected portraits too, and a failed write stops the command before
  // the original is replaced.
  if (o.report) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    if (auto s = write_output_file(o.report->string(), std::span(bytes, text.size()), WriteMode::Truncate); !s) {
      return error_with_cause("write portrait report: " + o.report->string(), std::move(s).error());
    }
  }
  if (!report.accepted) {
    // The report shows how far off the portrait is; the original stays as it was.
    return Error(std::string(kPortraitRejected), ErrorKind::portrait_geometry).with_output(text + "\n");
  }
  TRY(replace_original(original, alignment.canvas));
  // The original is already replaced at this point; a delivery failure is returned as an error but
  // does not bring the old image back.
  TRY_ASSIGN(auto canvas, deliver_local_files(delivery, {LocalArtifact{original, "image"}}));
  nlohmann::json value = portrait_report_value(report);
  // Added to the printed result only; the report file was written earlier without this key.
  if (canvas) value["canvas"] = std::move(*canvas);
  return text_output(dump_json_document(value));
}

}  // namespace tandrel::local
