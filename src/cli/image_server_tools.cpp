/*
 * Defines the command lines of the server-side image tools and reads their matches into argument
 * records. The tables are mostly built from two shared groups, one for the resource tool and one
 * for the canvas, with tool-specific options added around them. Conflict lists keep a quote
 * request apart from options that only make sense for a real run, and relight adds a group rule
 * across several options. The readers look options up by name, so the join order of a table does
 * not affect them, but those returning a braced list depend on the field order of their record.
 */
#include "cli/image_server_tools.hpp"

namespace tandrel::cli::image {
namespace {

// A quote creates nothing to wait for, download or write. Where a tool writes nothing without
// --output, --overwrite is harmless beside --quote-only and stays allowed.
constexpr std::string_view kQuoteOnlyAll[] = {"wait", "download", "output", "overwrite"};
// Used by reverse-prompt and relight; strong-cutout, repaint and outpaint use the stricter list
// above.
constexpr std::string_view kQuoteOnlyNoOverwrite[] = {"wait", "download", "output"};

constexpr std::string_view kRepaintModes[] = {"flare", "sunburst"};
constexpr std::string_view kRepaintQualities[] = {"low", "medium", "high", "xhigh", "max"};
// Outpaint has its own list because it stops at high, while repaint also accepts xhigh and max.
constexpr std::string_view kOutpaintQualities[] = {"low", "medium", "high"};

constexpr auto kRemoveBackgroundOptions = join(kResourceToolArgs, kCanvasArgs);

constexpr auto kStrongCutoutOptions = join(
    kResourceToolArgs,
    options(
        opt::flag("quote_only").help("Only request a quote; do not create a generation task").conflicts(kQuoteOnlyAll)),
    kCanvasArgs,
    options(opt::text("idempotency_key").help("Stable caller-supplied key for identifying this submission")));

// Repaint does not join the canvas group and declares project_id itself, so its reader must not
// call read_canvas_args. Mask and prompt are both required, while mode and quality fall back to
// flare and medium.
constexpr auto kRepaintOptions =
    join(kResourceToolArgs,
         options(opt::text("mask_resource")
                     .required()
                     .help("Owned PNG mask: same dimensions as source, transparent pixels are editable"),
                 opt::text("prompt").required(), opt::choice("mode", kRepaintModes).default_value("flare"),
                 opt::choice("quality", kRepaintQualities).default_value("medium"), opt::text("project_id"),
                 opt::text("idempotency_key"), opt::flag("quote_only").conflicts(kQuoteOnlyAll)));

constexpr auto kReversePromptOptions =
    join(kCanvasArgs, kResourceToolArgs,
         options(opt::flag("quote_only").conflicts(kQuoteOnlyNoOverwrite), opt::text("idempotency_key")));

constexpr std::string_view kLightingMembers[] = {"preset", "description", "parameters", "reference_resource"};
// The requirement sits on the group, not on its members: none of the four is required by itself,
// but a command line with none of them is refused.
constexpr ArgGroup kRelightGroups[] = {{"lighting", kLightingMembers, /*required=*/true}};
constexpr auto kRelightOptions =
    join(kResourceToolArgs,
         options(opt::text("preset"), opt::text("description"),
                 opt::path("parameters")
                     .help("JSON file: azimuth/elevation/intensity/softness/fill (numbers), color (hex), rim (bool)"),
                 opt::text("reference_resource"), opt::flag("quote_only").conflicts(kQuoteOnlyNoOverwrite)),
         kCanvasArgs, options(opt::text("idempotency_key")));

// Upscale offers no quote_only, so no conflict list applies. The target long side has no default
// and must be stated.
constexpr auto kUpscaleOptions =
    join(kResourceToolArgs, kCanvasArgs,
         options(opt::long_side("long_side").required(), opt::flag("crop_to_fill"), opt::text("idempotency_key")));

// Each margin has its own default of 256. Passing only a left margin of 0 therefore still leaves
// top, right and bottom at 256.
constexpr auto kOutpaintOptions =
    join(kCanvasArgs,
         options(opt::choice("quality", kOutpaintQualities).default_value("medium"),
                 opt::flag("quote_only").conflicts(kQuoteOnlyAll), opt::text("idempotency_key")),
         kResourceToolArgs,
         options(opt::text("prompt"), opt::u32("left").default_value("256"), opt::u32("top").default_value("256"),
                 opt::u32("right").default_value("256"), opt::u32("bottom").default_value("256")));

constexpr auto kPixelStandardizeOptions = join(kCanvasArgs, kResourceToolArgs);

// The task id is required because, as its help says, the source image and the target grid both
// come from that generation task.
constexpr auto kPixelTargetProjectOptions =
    join(kCanvasArgs, kResourceToolArgs,
         options(opt::text("generation_task_id")
                     .required()
                     .help("Completed pixel-art generation task owning the source image and target grid")));

}  // namespace

constexpr CommandSpec kRemoveBackgroundSpec = CommandSpec::leaf("remove-background", kRemoveBackgroundOptions);
constexpr CommandSpec kStrongCutoutSpec = CommandSpec::leaf("strong-cutout", kStrongCutoutOptions)
                                              .with_about("AI cutout using the server-managed strong-cutout function");
constexpr CommandSpec kRepaintSpec =
    CommandSpec::leaf("repaint", kRepaintOptions)
        .with_about("Repaint using a source and existing PNG alpha mask, without canvas interaction");
constexpr CommandSpec kReversePromptSpec =
    CommandSpec::leaf("reverse-prompt", kReversePromptOptions).with_about("Analyze an image and return a text prompt");
// The group has to be attached here. Without it the parser would see four independent optional
// options and accept a relight with no lighting at all.
constexpr CommandSpec kRelightSpec = CommandSpec::leaf("relight", kRelightOptions).with_groups(kRelightGroups);
// This leaf takes only the shared session options and so needs no record of its own in this
// family.
constexpr CommandSpec kRelightConfigSpec = CommandSpec::leaf("relight-config", kSessionArgs);
constexpr CommandSpec kUpscaleSpec = CommandSpec::leaf("upscale", kUpscaleOptions);
constexpr CommandSpec kOutpaintSpec = CommandSpec::leaf("outpaint", kOutpaintOptions);
constexpr CommandSpec kPixelStandardizeSpec = CommandSpec::leaf("pixel-standardize", kPixelStandardizeOptions);
constexpr CommandSpec kPixelTargetProjectSpec = CommandSpec::leaf("pixel-target-project", kPixelTargetProjectOptions);

ImageProcessingArgs read_image_processing_args(const Matches& m) {
  // Tool first, canvas second: this is the reverse of the order in read_pixel_standardize_args,
  // because the two records list their fields differently.
  return {read_resource_tool_args(m), read_canvas_args(m)};
}

StrongCutoutArgs read_strong_cutout_args(const Matches& m) {
  StrongCutoutArgs a;
  a.tool = read_resource_tool_args(m);
  a.quote_only = m.flag("quote_only");
  a.canvas = read_canvas_args(m);
  a.idempotency_key = m.opt_text("idempotency_key");
  return a;
}

// Mode and quality are plain text because their defaults guarantee a value; project_id and
// idempotency_key have none and stay optional.
RepaintArgs read_repaint_args(const Matches& m) {
  RepaintArgs a;
  a.tool = read_resource_tool_args(m);
  a.mask_resource = m.text("mask_resource");
  a.prompt = m.text("prompt");
  a.mode = m.text("mode");
  a.quality = m.text("quality");
  a.project_id = m.opt_text("project_id");
  a.idempotency_key = m.opt_text("idempotency_key");
  a.quote_only = m.flag("quote_only");
  return a;
}

ReversePromptArgs read_reverse_prompt_args(const Matches& m) {
  ReversePromptArgs a;
  a.canvas = read_canvas_args(m);
  a.tool = read_resource_tool_args(m);
  a.quote_only = m.flag("quote_only");
  a.idempotency_key = m.opt_text("idempotency_key");
  return a;
}

// The four lighting sources remain separate optionals, and the group rule has already made sure
// that they are not all empty.
RelightArgs read_relight_args(const Matches& m) {
  RelightArgs a;
  a.tool = read_resource_tool_args(m);
  a.preset = m.opt_text("preset");
  a.description = m.opt_text("description");
  // This keeps the path of the JSON file only; its contents are not parsed here.
  a.parameters = m.opt_path("parameters");
  a.reference_resource = m.opt_text("reference_resource");
  a.quote_only = m.flag("quote_only");
  a.canvas = read_canvas_args(m);
  a.idempotency_key = m.opt_text("idempotency_key");
  return a;
}

UpscaleArgs read_upscale_args(const Matches& m) {
  UpscaleArgs a;
  a.tool = read_resource_tool_args(m);
  a.canvas = read_canvas_args(m);
  // The long_side option has its own option kind in the table, yet its value is fetched as an
  // unsigned 32-bit number.
  a.long_side = m.number<std::uint32_t>("long_side");
  a.crop_to_fill = m.flag("crop_to_fill");
  a.idempotency_key = m.opt_text("idempotency_key");
  return a;
}

OutpaintArgs read_outpaint_args(const Matches& m) {
  OutpaintArgs a;
  a.canvas = read_canvas_args(m);
  a.quality = m.text("quality");
  a.quote_only = m.flag("quote_only");
  a.idempotency_key = m.opt_text("idempotency_key");
  a.tool = read_resource_tool_args(m);
  // The prompt is optional for outpaint, whereas repaint insists on one.
  a.prompt = m.opt_text("prompt");
  a.left = m.number<std::uint32_t>("left");
  a.top = m.number<std::uint32_t>("top");
  a.right = m.number<std::uint32_t>("right");
  a.bottom = m.number<std::uint32_t>("bottom");
  return a;
}

PixelStandardizeArgs read_pixel_standardize_args(const Matches& m) {
  return {read_canvas_args(m), read_resource_tool_args(m)};
}

PixelTargetArgs read_pixel_target_args(const Matches& m) {
  // The third value can be read without a presence check because the table marks
  // generation_task_id as required.
  return {read_canvas_args(m), read_resource_tool_args(m), m.text("generation_task_id")};
}

}  // namespace tandrel::cli::image
