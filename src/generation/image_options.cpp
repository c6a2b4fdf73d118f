/*
 * Turns the typed image options of one request into the modelInputs object, refusing combinations
 * the model family does not take. Exactly one of four sources fills that object: an explicit size,
 * an explicit width and height, a size derived from the first reference, or the model's own
 * controls. Each source asks for a count of 1. Rules tied to one family come before and after that
 * choice, and the late ones act on the finished object, so they see values from whichever source
 * ran.
 */
#include "generation/image_options.hpp"

#include <algorithm>
#include <cmath>

#include "common/ascii_text.hpp"

namespace tandrel::generation {
namespace {

using nlohmann::json;
using Values = std::vector<std::string_view>;

// Both size checks and the derivation from a reference share these inclusive bounds. The GPT Image
// 2.5 size error spells the same numbers out in its text, so the two must change together.
constexpr std::uint64_t kMinGptPixels = 655360;
constexpr std::uint64_t kMaxGptPixels = 8294400;

// A blank option counts as absent: --size "  " does not select the size branch and does not clash
// with --ratio.
std::optional<std::string> present_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value(trim_ascii_space(*text));
  if (value.empty()) return std::nullopt;
  return value;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Nineteen digits at most reach 9999999999999999999, which fits in 64 bits, so the loop cannot
  // overflow. Signs and spaces are refused, leading zeros are not.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool is_valid_gpt_image_2_5_size(std::string_view size) {
  const auto x = size.find('x');
  if (x == std::string_view::npos) return false;
  const auto w = parse_decimal(size.substr(0, x));
  const auto h = parse_decimal(size.substr(x + 1));
  if (!w || !h) return false;
  // The side limits come before the product, so the multiplication stays small. 3840x2160 is
  // exactly 8294400 pixels and passes; 3840x1264 fails because 3 * 1264 = 3792 is less than 3840.
  return *w >= 1 && *w <= 3840 && *h >= 1 && *h <= 3840 && *w % 16 == 0 && *h % 16 == 0 && *w <= 3 * *h &&
         *h <= 3 * *w && *w * *h >= kMinGptPixels && *w * *h <= kMaxGptPixels;
}

// Keeps a reference size that is already valid, otherwise scales both sides by one factor into the
// pixel range and aligns them to 16. 1000x1000 needs no scaling: 62.5 steps round to 63, giving
// 1008x1008.
Result<std::string> gpt_image_2_size_from_reference(const ReferenceDimensions& reference) {
  const std::string context = "determine GPT Image 2 output size from first reference; specify --size WIDTHxHEIGHT: ";
  const std::uint64_t w0 = reference.width;
  const std::uint64_t h0 = reference.height;
  if (w0 == 0 || h0 == 0) return Error(context + "reference resource does not expose its image dimensions");
  if (is_valid_gpt_image_2_size(w0, h0)) return std::to_string(w0) + "x" + std::to_string(h0);
  const double pixels = static_cast<double>(w0) * static_cast<double>(h0);
  double s = 1;
  if (pixels < static_cast<double>(kMinGptPixels)) s = std::sqrt(static_cast<double>(kMinGptPixels) / pixels);
  if (pixels > static_cast<double>(kMaxGptPixels)) s = std::sqrt(static_cast<double>(kMaxGptPixels) / pixels);
  // At least one step of 16 is kept, so the short side of a very thin image cannot round to 0.
  auto aligned = [](double value, double (*round_fn)(double)) { return 16.0 * std::max(1.0, round_fn(value / 16.0)); };
  double w = aligned(static_cast<double>(w0) * s, std::round);
  double h = aligned(static_cast<double>(h0) * s, std::round);
  // Rounding to the nearest step can fall back under the minimum, so this pass only rounds up.
  // 1300x500 first becomes 1312x496, which is 650752 pixels, and then 1328x512, which is 679936.
  if (w * h < static_cast<double>(kMinGptPixels)) {
    s = std::sqrt(static_cast<double>(kMinGptPixels) / (w * h));
    w = aligned(w * s, std::ceil);
    h = aligned(h * s, std::ceil);
  }
  // The same correction from above, rounding down. 4000x3000 first becomes 3328x2496, which is
  // 8306688 pixels and too many, and then 3312x2480, which is 8213760.
  if (w * h > static_cast<double>(kMaxGptPixels)) {
    s = std::sqrt(static_cast<double>(kMaxGptPixels) / (w * h));
    w = aligned(w * s, std::floor);
    h = aligned(h * s, std::floor);
  }
  const auto wi = static_cast<std::uint64_t>(w);
  const auto hi = static_cast<std::uint64_t>(h);
  // Extreme shapes still fail here: 100000x10 aligns to 100000x16, within the pixel range but
  // wider than 32768.
  if (w > 1e9 || h > 1e9 || !is_valid_gpt_image_2_size(wi, hi)) {
    return Error(context + "reference dimensions cannot be normalized to a supported GPT Image 2 size");
  }
  return std::to_string(wi) + "x" + std::to_string(hi);
}

}  // namespace

// Exact ids, not a prefix: an id absent from this list is held to the rules of the other models,
// so its --mode is refused.
bool is_gpt_image_2_5_model(std::string_view model_id) {
  return model_id == "microsoft_gpt_image_2_5" || model_id == "microsoft_gpt_image_2_5_flare" ||
         model_id == "microsoft_gpt_image_2_5_sunburst";
}

bool is_valid_gpt_image_2_size(std::uint64_t width, std::uint64_t height) {
  // Capping the sides first keeps the product at 2^30 or less. Zero passes this line as a multiple
  // of 16 and is refused by the pixel minimum.
  if (width % 16 != 0 || height % 16 != 0 || width > 32768 || height > 32768) return false;
  const std::uint64_t pixels = width * height;
  return pixels >= kMinGptPixels && pixels <= kMaxGptPixels;
}

Result<json> validate_image_options(const ImageOptions& o) {
  const std::string& id = o.model.model_id;
  const bool gpt25 = is_gpt_image_2_5_model(id);
  const bool gpt2 = id == "microsoft_gpt_image_2";
  const std::optional<std::string> resolution = present_trimmed(o.resolution);
  const std::optional<std::string> ratio = present_trimmed(o.ratio);
  const std::optional<std::string> size = present_trimmed(o.size);
  std::optional<std::string> background = present_trimmed(o.background);
  if (background) background = ascii_lower(*background);

  if (o.mode && !gpt25) return Error("--mode is only supported for GPT Image 2.5 image generation");
  if (id == "midjourney_niji_7" && o.quality) return Error("Midjourney Niji 7 does not support --quality");
  if (o.prompt.empty()) return Error("--model and --prompt are required");
  if (gpt25) {
    // Trimmed but not lowercased, unlike --background, so "High" is refused. An absent quality is
    // checked as medium.
    const std::string quality(trim_ascii_space(o.quality.value_or("medium")));
    static const Values kAllowed = {"auto", "low", "medium", "high", "xhigh", "max"};
    if (std::find(kAllowed.begin(), kAllowed.end(), quality) == kAllowed.end()) {
      return Error("GPT Image 2.5 --quality must be auto, low, medium, high, xhigh, or max");
    }
    if (o.width || o.height) return Error("GPT Image 2.5 uses --size WIDTHxHEIGHT, not --width/--height");
  }
  if (background) {
    if (!gpt2 && !gpt25) return Error("--background is only supported for GPT Image models");
    if (*background != "auto" && *background != "opaque" && *background != "transparent") {
      return Error("--background must be auto, opaque, or transparent");
    }
  }
  // A lone side would match neither the branch for both sides nor any control, and would be
  // dropped silently.
  if (o.width.has_value() != o.height.has_value()) return Error("--width and --height must be specified together");

  json inputs = json::object();
  if (size) {
    if (o.width || o.height || resolution || ratio) {
      return Error("--size cannot be combined with --width, --height, --resolution, or --ratio");
    }
    if (*size == "auto" && !gpt25) return Error("--size auto is not supported; specify WIDTHxHEIGHT");
    if (!gpt2 && !gpt25 && id != "volces_seedream_5_pro") {
      return Error("--size is only supported for GPT Image models and volces_seedream_5_pro");
    }
    inputs["size"] = *size;
    inputs["count"] = 1;
    // volces_seedream_5_pro takes a size but gets neither quality nor background with it.
    if (id != "volces_seedream_5_pro") {
      inputs["quality"] = o.quality ? std::string(trim_ascii_space(*o.quality)) : std::string("medium");
      if (background) inputs["background"] = *background;
    }
  } else if (o.width && o.height) {
    if (*o.width == 0 || *o.height == 0) return Error("--width and --height must be positive");
    if (id != "blackforestlabs_flux_2_pro" && id != "blackforestlabs_flux_11_pro") {
      return Error(
          "--width and --height are only supported for blackforestlabs_flux_2_pro and blackforestlabs_flux_11_pro");
    }
    if (resolution || ratio) return Error("--width and --height cannot be combined with --resolution or --ratio");
    inputs = {{"width", *o.width}, {"height", *o.height}, {"count", 1}};
  } else if (gpt2 && !o.references.empty()) {
    // Only the first reference decides the size. Without references this model falls through to
    // its controls.
    TRY_ASSIGN(std::string derived, gpt_image_2_size_from_reference(o.references.front()));
    inputs = {{"size", derived}, {"quality", o.quality.value_or("medium")}, {"count", 1}};
    if (background) inputs["background"] = *background;
  } else {
    // Controls are matched by key but sent under request_key. An option not given takes the
    // control's default, and that default must also be among the listed options or the request is
    // refused.
    for (const ModelControl& c : o.model.controls) {
      std::string value;
      if (c.key == "background") {
        // Background has no default sent for it, and its value was already checked against the
        // three accepted words.
        if (!background) continue;
        inputs[c.request_key] = *background;
        continue;
      }
      if (c.key == "resolution") {
        value = resolution.value_or(c.default_value);
      } else if (c.key == "ratio") {
        value = ratio.value_or(c.default_value);
      } else if (c.key == "quality") {
        const std::optional<std::string> quality = present_trimmed(o.quality);
        value = quality.value_or(c.default_value);
      } else {
        value = c.default_value;
      }
      const bool allowed = std::any_of(c.options.begin(), c.options.end(),
                                       [&value](const ModelOption& option) { return option.value == value; });
      if (!allowed) return Error("invalid " + c.key + " " + value + " for model " + id);
      inputs[c.request_key] = value;
    }
    // Fixed settings are written after the controls and replace a control's value under the same
    // key. Sorting makes a repeated key settle on its greatest value, whatever the catalog order.
    std::vector<std::pair<std::string, std::string>> fixed = o.model.fixed_settings;
    std::sort(fixed.begin(), fixed.end());
    for (const auto& [key, value] : fixed) inputs[key] = value;
    inputs["count"] = 1;
  }

  // Written last, so it overrides a quality from the controls or fixed settings; a typed one was
  // refused above.
  if (id == "midjourney_niji_7") inputs["quality"] = "standard";
  if (gpt25) {
    // An explicit --mode wins over the id's suffix. Without one, microsoft_gpt_image_2_5_sunburst
    // gives sunburst and the other two ids give flare.
    std::string mode = o.mode ? *o.mode : (ends_with(id, "_sunburst") ? "sunburst" : "flare");
    mode = ascii_lower(std::string(trim_ascii_space(mode)));
    if (mode != "flare" && mode != "sunburst") return Error("GPT Image 2.5 --mode must be flare or sunburst");
    // Reads the size from the finished inputs, so one set by a control or fixed setting is checked
    // like a typed one. "auto" has no dimensions to check.
    auto it = inputs.find("size");
    if (it != inputs.end() && it->is_string() && *it != "auto" &&
        !is_valid_gpt_image_2_5_size(it->get_ref<const std::string&>())) {
      return Error(
          "GPT Image 2.5 size requires 16-aligned dimensions, at most 3840 per side, 655360..8294400 pixels and "
          "aspect ratio 1:3..3:1");
    }
    inputs["mode"] = mode;
  }
  return inputs;
}

}  // namespace tandrel::generation
