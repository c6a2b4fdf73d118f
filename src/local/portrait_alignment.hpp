// Portrait alignment: fits a regenerated character image onto the frame of an existing one (same
// figure height, same feet baseline, same horizontal axis, found through the alpha channel),
// measures the result and replaces the original PNG in place only when every deviation is within
// tolerance. A rejected alignment prints its measurements and ends with its own message, which
// `main` turns into exit code 2.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "args/image_local.hpp"
#include "common/result.hpp"
#include "local/image_codec.hpp"
#include "local/local_image.hpp"

namespace tandrel::local {

inline constexpr std::string_view kPortraitRejected =
    "portrait geometry check failed; original image was not overwritten";

// The visible figure of one image, on that image's own pixel grid; x1 and y1 are exclusive.
struct PortraitGeometry {
  std::array<uint32_t, 4> bbox{};  // x0, y0, x1, y1
  uint32_t width = 0;
  uint32_t height = 0;
  double center = 0;    // (x0 + x1) / 2
  uint32_t bottom = 0;  // y1
};

struct PortraitErrors {
  double height_ratio = 0;
  int32_t baseline_px = 0;
  int32_t top_px = 0;
  double axis_px = 0;
  bool clipped = false;
};

struct PortraitReport {
  bool accepted = false;
  double scale = 0;
  PortraitGeometry original;
  PortraitGeometry generated;
  PortraitGeometry aligned;
  PortraitErrors errors;
  std::string output;
};

// The file checks of an image to read (a file, not a directory, at most 100 MiB), then the
// decode into RGBA with the dimension guard before any pixel is decoded.
Result<RgbaImage> decode_rgba_image(const std::string& path);

// A pixel is visible when its alpha is at least the threshold.
Result<PortraitGeometry> measure_portrait_geometry(const RgbaImage& image, uint8_t alpha_threshold);

// Everything up to the decision, without writing anything: the checks, both measurements, the
// scaled and placed image and its report.
struct PortraitAlignment {
  PortraitReport report;
  RgbaImage canvas;
};
Result<PortraitAlignment> align_portrait(const args::image::AlignPortraitArgs& args);

// The report in declaration order, pretty, without a final line end.
Result<std::string> portrait_report_text(const PortraitReport& report);
// The report as a generic JSON map (keys sorted when printed).
nlohmann::json portrait_report_value(const PortraitReport& report);

// The whole command: the result document, or for a rejected portrait the failure with the report
// it prints.
Result<CommandOutput> run_align_portrait(const args::image::AlignPortraitArgs& args, const LocalDeliveryArgs& delivery);

}  // namespace tandrel::local
