/*
 * Prepares two server-side image operations and hands the finished request to run_resource_tool.
 * run_upscale fetches the call pricing and lets check_upscale_pricing walk from owners to variants
 * to rules; a long side that nothing there admits ends the run before submission. run_outpaint
 * fetches the resource record, gets its size from inspect_outpaint_source, grows it with
 * expanded_outpaint_size, asks for a quote, and submits the same body with the quote's token
 * added. Both check their options locally before opening the API context, and a failing step ends
 * the command with its error.
 */
#include "generation/postprocess.hpp"

#include <charconv>
#include <cmath>
#include <span>
#include <system_error>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/json_member.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/result_downloads.hpp"
#include "generation/resource_tool.hpp"
#include "image/image_format.hpp"
#include "image/image_header.hpp"
#include "output/public_output.hpp"
#include "platform/http_client.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpscaleTool = "image.upscale_topaz";
constexpr std::string_view kOutpaintTool = "image.outpaint";
// Limits the sides of the source and of the grown canvas alike in expanded_outpaint_size.
constexpr std::uint64_t kMaxSide = 3840;

// A JSON integer that is not negative (however the reader stored it).
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  // The unsigned case goes first because a value above the signed 64-bit range would turn negative
  // in the signed test below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// A missing text counts as no match, not as an error, so the pricing checks can probe entries of
// other shapes.
bool text_equals(const json& object, std::string_view name, std::string_view expected) {
  const std::string* value = json_string_member(object, name);
  return value != nullptr && *value == expected;
}

// An unsigned 32-bit integer written in decimal, with an optional leading '+'.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // from_chars takes no plus sign, and no minus for an unsigned type, so after this one removal
  // "++5" and "-5" are both refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing characters, as in "2048px"; 4294967296 is out of range and
  // refused rather than wrapped.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A bound: a JSON number, or a text that holds a decimal number as a whole.
std::optional<double> bound_value(const json& bound) {
  if (bound.is_number()) return bound.get<double>();
  if (!bound.is_string()) return std::nullopt;
  const std::string& text = bound.get_ref<const std::string&>();
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// All bounds must hold together: {"gt": 1024, "lte": 2048} admits 2048 but not 1024. An empty
// object, an unreadable bound or an unknown name admits nothing, so a new kind of bound has to be
// added here before it can match.
bool bounds_admit(const json& bounds, std::uint32_t n) {
  if (bounds.empty()) return false;
  const double side = static_cast<double>(n);
  for (const auto& [name, bound] : bounds.items()) {
    std::optional<double> limit = bound_value(bound);
    if (!limit) return false;
    if (name == "gt") {
      // The comparisons are negated on purpose of NaN, which from_chars reads from the text "nan":
      // every comparison with it is false, so the side is refused. Writing side <= *limit instead
      // would let it through.
      if (!(side > *limit)) return false;
    } else if (name == "gte") {
      if (!(side >= *limit)) return false;
    } else if (name == "lt") {
      if (!(side < *limit)) return false;
    } else if (name == "lte") {
      if (!(side <= *limit)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The displayed width or height from the record, its metadata as the fallback: a non-negative
// JSON integer only, and a top-level one is never replaced by the metadata's.
std::optional<std::uint64_t> recorded_side(const json& record, std::string_view name) {
  // A recorded 0 is a value too, so it is returned without asking the metadata;
  // inspect_outpaint_source then turns to the stored image.
  auto integer = [](const json* value) { return value ? non_negative_integer(*value) : std::nullopt; };
  if (auto side = integer(json_member(record, name))) return side;
  const json* metadata = json_object_member(record, "metadata");
  return metadata ? integer(json_member(*metadata, name)) : std::nullopt;
}

// Expects a status from 400 to 599, the range its caller tests, so anything below 500 is a client
// error.
std::string status_error(long status, const std::string& url) {
  const char* kind = status < 500 ? "client error" : "server error";
  return "HTTP status " + std::string(kind) + " (" + delivery::http_status_text(status) + ") for url (" + url + ")";
}

Result<std::string> download_source(const std::string& url) {
  TRY_ASSIGN(auto client, platform::HttpClient::create());
  platform::HttpRequest request;
  request.url = url;
  request.timeout = kOutpaintProbeTimeout;
  request.max_redirects = 10;
  request.body_limit = kMaxOutpaintProbeBytes;
  TRY_ASSIGN(platform::HttpResponse response, client->perform(request));
  // The status is tested before the size, so an error answer with an oversized body is still
  // reported by its HTTP status.
  if (response.status >= 400 && response.status <= 599) return Error(status_error(response.status, url));
  if (response.body_too_large) return Error("outpaint source exceeds the 100 MiB inspection limit");
  return std::move(response.body);
}

// Reads the size from the header without decoding pixels. A stored 4000x3000 image with
// orientation 6 is returned as 3000x4000, the way it is displayed.
Result<ImageSize> measure_header(const std::string& bytes) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The format is sniffed from at most 64 bytes; the minimum keeps first() within a shorter or
  // empty body.
  std::optional<image::ImageFormat> format =
      image::sniff_image_format(data.first(std::min<std::size_t>(64, data.size())));
  if (!format) return Error("The image format could not be determined");
  TRY_ASSIGN(image::ImageHeader header, image::read_image_header(*format, data));
  // Orientations 5 to 8 turn the stored image by a quarter (with or without a flip).
  if (header.orientation >= 5 && header.orientation <= 8) return ImageSize{header.height, header.width};
  return ImageSize{header.width, header.height};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Upscale pricing

bool value_admits_integer(const json& value, std::uint32_t n) {
  // A negative or fractional number gives an empty optional, which equals no n.
  if (value.is_number()) return non_negative_integer(value) == n;  // 2048.0 is not an integer
  if (value.is_string()) {
    std::string_view rest = value.get_ref<const std::string&>();
    // With "1024, 2048" and n = 2048, the first round reads 1024 and cuts through the comma, the
    // second trims " 2048" and matches. Without a further comma, substr takes the whole rest and
    // the loop ends after it. An unreadable piece is passed over, not an error.
    while (true) {
      const std::size_t comma = rest.find(',');
      if (parse_u32(trim_unicode_space(rest.substr(0, comma))) == n) return true;
      if (comma == std::string_view::npos) return false;
      rest.remove_prefix(comma + 1);
    }
  }
  if (value.is_array()) {
    // Elements go through the same function, so an array may mix numbers, comma-separated texts
    // and bound objects; one match is enough and an empty array admits nothing.
    for (const json& element : value) {
      if (value_admits_integer(element, n)) return true;
    }
    return false;
  }
  if (value.is_object()) return bounds_admit(value, n);
  return false;
}

// Emptiness means opposite things at the two levels: {} has nothing to refuse a side, while
// {"long_side": {}} reaches bounds_admit with no bounds and is refused.
bool constraints_match_long_side(const json& constraints, std::uint32_t n) {
  if (!constraints.is_object()) return false;
  for (const auto& [name, value] : constraints.items()) {
    if (name != "long_side" || !value_admits_integer(value, n)) return false;
  }
  return true;
}

// The result points into rules, so it must not outlive them. Array order decides when several
// rules admit n.
const json* find_matching_rule(const json& rules, std::uint32_t n) {
  if (!rules.is_array()) return nullptr;
  for (const json& rule : rules) {
    const json* match = json_member(rule, "match");
    if (match != nullptr && constraints_match_long_side(*match, n)) return &rule;
  }
  return nullptr;
}

bool match_upscale_variant(const json& variant, std::uint32_t n) {
  if (!text_equals(variant, "key", "upscale")) return false;
  const json* enabled = json_member(variant, "enabled");
  // Just a literal false switches the variant off; a missing member leaves it on.
  if (enabled != nullptr && *enabled == false) return false;
  const json* constraints = json_member(variant, "requestConstraints");
  // Absent or null constraints restrict nothing; any other value that is not an object refuses the
  // variant.
  if (constraints != nullptr && !constraints->is_null() && !constraints_match_long_side(*constraints, n)) return false;
  if (text_equals(variant, "chargeMode", "free")) return true;
  const json* rules = json_member(variant, "rules");
  const json* rule = rules ? find_matching_rule(*rules, n) : nullptr;
  if (rule == nullptr) return false;
  // The first admitting rule decides alone.
  if (text_equals(*rule, "billingMode", "free")) return true;
  const json* credits = json_member(*rule, "credits");
  // Zero credits do not mean free: a rule with credits 0 and no free billingMode refuses the
  // variant, even if a later rule would also admit n at a price.
  return credits != nullptr && credits->is_number() && credits->get<double>() > 0;
}

// One fitting variant in any matching entry is enough. An entry without a variants array is
// skipped, so a later entry can still offer the size.
bool check_upscale_pricing(const json& owners, std::uint32_t n) {
  if (!owners.is_array()) return false;
  for (const json& entry : owners) {
    if (!text_equals(entry, "kind", "model") || !text_equals(entry, "modelId", "topazlabs_enhance") ||
        !text_equals(entry, "endpointKey", "default")) {
      continue;
    }
    const json* variants = json_member(entry, "variants");
    if (variants == nullptr || !variants->is_array()) continue;
    for (const json& variant : *variants) {
      if (match_upscale_variant(variant, n)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Outpaint source and size

Result<ImageSize> inspect_outpaint_source(const json& record) {
  const std::optional<std::uint64_t> width = recorded_side(record, "width");
  const std::optional<std::uint64_t> height = recorded_side(record, "height");
  // Both sides must be known and positive. Otherwise both come from the downloaded image, so a
  // recorded side is not paired with a measured one.
  if (width && height && *width > 0 && *height > 0) return ImageSize{*width, *height};
  const std::string* url = nullptr;
  // cdnUrl is preferred to url, and an empty text counts as absent.
  for (std::string_view name : {"cdnUrl", "url"}) {
    const std::string* candidate = json_string_member(record, name);
    if (candidate != nullptr && !candidate->empty()) {
      url = candidate;
      break;
    }
  }
  if (url == nullptr) return Error("source has neither dimensions nor an original image URL");
  TRY_ASSIGN(std::string bytes, download_source(*url));
  return measure_header(bytes);
}

// A 1024x1024 source with left and right margins of 256 grows to 1536x1024: both sides are
// multiples of 16, the ratio is 3:2 and 1,572,864 pixels lie within the limits, so it is accepted.
Result<ImageSize> expanded_outpaint_size(ImageSize source, const args::image::OutpaintArgs& m) {
  if (source.width < 1 || source.width > kMaxSide || source.height < 1 || source.height > kMaxSide) {
    return Error("invalid outpaint source dimensions");
  }
  // Margins are 32-bit and the source at most 3840, so each side fits in 64 bits; their product
  // is only formed once both sides are known to be at most 3840.
  const ImageSize grown{std::uint64_t{m.left} + source.width + m.right,
                        std::uint64_t{m.top} + source.height + m.bottom};
  const bool sides_fit = grown.width <= kMaxSide && grown.height <= kMaxSide;
  // Zero stands in for the product when a side is too long; !sides_fit refuses that case anyway.
  const std::uint64_t pixels = sides_fit ? grown.width * grown.height : 0;
  // The ratio is tested by multiplication because integer division would round: 3100 / 1000 gives
  // 3 and would pass as 3:1. The pixel limit still matters with legal sides, since 3840x2160 is
  // exactly the maximum and 3840x3840 exceeds it.
  if (!sides_fit || grown.width % 16 != 0 || grown.height % 16 != 0 || grown.width > 3 * grown.height ||
      grown.height > 3 * grown.width || pixels < 655360 || pixels > 8294400) {
    return Error("expanded size must be 16-aligned, at most 3840 per side, 655360..8294400 pixels and ratio 1:3..3:1");
  }
  return grown;
}

// ---------------------------------------------------------------------------------------------
// Commands

Result<CommandOutput> run_upscale(const args::image::UpscaleArgs& args) {
  TRY(check_resource_tool_options(args.tool));
  TRY(delivery::check_idempotency_key(args.idempotency_key));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.tool.session));
  // Resolved before pricing and submission, so a canvas that cannot be resolved ends the run while
  // no task exists.
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_image_tool_target(args.canvas, context, kUpscaleTool));
  TRY_ASSIGN(json catalog, platform::request_api_data(context.client, platform::HttpMethod::Get, "/api/v1/call-pricing",
                                                      "upscale pricing catalog"));
  const json* owners = json_member(catalog, "owners");
  // A catalogue without owners is passed on as JSON null, which is not an array and so offers
  // nothing.
  if (!check_upscale_pricing(owners ? *owners : json(), args.long_side)) {
    return Error("upscale " + std::to_string(args.long_side) +
                 " is not currently configured or available; no task was submitted");
  }
  // Without --idempotency-key every run is a new submission.
  json body = {{"resourceId", ascii_trimmed(args.tool.resource_id)},
               {"outputWidth", args.long_side},
               {"cropToFill", args.crop_to_fill},
               {"idempotencyKey", args.idempotency_key.value_or(delivery::new_idempotency_key())}};
  return run_resource_tool(context, args.tool, "/api/v1/tools/" + std::string(kUpscaleTool) + "/run", std::move(body),
                           "Upscale", target);
}

Result<CommandOutput> run_outpaint(const args::image::OutpaintArgs& args) {
  const std::string resource_id = ascii_trimmed(args.tool.resource_id);
  if (resource_id.empty()) return Error("--resource-id is required");
  // An existing output file is refused here, before the platform is contacted and a quote
  // requested.
  if (args.tool.task_output.output && !args.tool.task_output.overwrite) {
    if (entry_exists(*args.tool.task_output.output)) {
      return Error("output already exists: " + args.tool.task_output.output->string());
    }
  }
  // The key needs nothing from the platform, so a blank one is refused before it is contacted.
  const std::string key = args.idempotency_key ? *args.idempotency_key : delivery::new_idempotency_key();
  if (trim_unicode_space(key).empty()) return Error("--idempotency-key must not be empty");

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.tool.session));
  const platform::ApiClient& client = context.client;
  std::optional<delivery::CanvasTarget> target;
  // A quote creates nothing to deliver; target stays empty and the function returns before using
  // it.
  if (!args.quote_only) {
    TRY_ASSIGN(target, delivery::resolve_image_tool_target(args.canvas, context, kOutpaintTool));
  }
  // The ID becomes part of a URL path, so it is encoded there, while the request body below
  // carries the plain text.
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(resource_id));
  TRY_ASSIGN(json record, platform::request_api_data(client, platform::HttpMethod::Get, "/api/v1/resources/" + segment,
                                                     "get outpaint source"));
  TRY_ASSIGN(ImageSize source, inspect_outpaint_source(record));
  TRY_ASSIGN(ImageSize grown, expanded_outpaint_size(source, args));

  const std::string size = std::to_string(grown.width) + "x" + std::to_string(grown.height);
  // The source is placed at (left, top) in its own size: with margins left 256 and top 0, a
  // 1024x1024 source starts at x 256, y 0. Canvas size, placement and expansion describe the same
  // geometry and have to change together.
  json body = {
      {"schemaVersion", "fen-hollow.image-outpaint.v2"},
      {"taskType", "image_outpaint"},
      {"toolKey", "image.outpaint"},
      {"billingVariant", "outpaint"},
      {"source", {{"resourceId", resource_id}, {"naturalSize", {{"width", source.width}, {"height", source.height}}}}},
      {"output",
       {{"size", {{"width", grown.width}, {"height", grown.height}}}, {"format", "png"}, {"background", "opaque"}}},
      {"sourcePlacement", {{"x", args.left}, {"y", args.top}, {"width", source.width}, {"height", source.height}}},
      {"expansion", {{"left", args.left}, {"top", args.top}, {"right", args.right}, {"bottom", args.bottom}}},
      {"guidance", {{"inputOrder", {"clean_composite"}}}},
      {"model",
       {{"id", "microsoft_gpt_image_2"},
        {"sizing", {{"mode", "custom"}, {"size", size}}},
        {"inputs", {{"size", size}, {"quality", args.quality}, {"background", "opaque"}, {"count", 1}}}}},
      {"prompt", {{"userInput", args.prompt ? std::string(trim_unicode_space(*args.prompt)) : std::string()}}},
      {"postprocess", {{"restoreSourcePixels", true}, {"seamBlendPixels", 0}}},
      {"idempotencyKey", key},
  };
  TRY_ASSIGN(json quote, delivery::post_quote(client, "/api/v1/image/outpaint/quotes", body, "quote outpaint"));
  // The quote's token pays for the task, so it is never shown.
  if (args.quote_only) return json_output(public_quote_view(quote));
  // Added after the quote, since the token exists only then; a quote without one ends the run
  // before the task is requested.
  TRY_ASSIGN(body["quoteToken"], delivery::quote_token(quote, "outpaint quote has no token"));
  return run_resource_tool(context, args.tool, "/api/v1/image/outpaint", std::move(body), "Outpaint", target);
}

}  // namespace tandrel::generation
