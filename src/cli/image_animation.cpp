/*
 * Declares the options of `animation` and of the hidden `animation-resume`, and copies their
 * matches into the records that describe a run. Limits, defaults and conflicts sit in the option
 * tables, so the readers only move values and repeat no checks. A key in a reader must match the
 * option's declared name, not its long name on the command line.
 */
#include "cli/image_animation.hpp"

namespace tandrel::cli::image {
namespace {

// Each end frame comes from a local file or from an owned resource, never both.
constexpr std::string_view kFirstFrameConflicts[] = {"first_frame_resource"};
// Separate from the first-frame rule, so a first frame from a file can be combined with a last
// frame from a resource.
constexpr std::string_view kLastFrameConflicts[] = {"last_frame_resource"};
constexpr std::string_view kFormats[] = {"png", "webp"};

// Defaults are written as text, just as a user would type them, and must lie within the declared
// range. With the defaults, 25 frames at 12 fps play for about 2.1 seconds; that is separate from
// duration_seconds, which has no default here.
constexpr auto kAnimationOptions = join(
    kCanvasArgs, kSessionArgs,
    options(opt::flag("local").help("Generate a video locally, then extract animation frames"),
            opt::path("first_frame_file").conflicts(kFirstFrameConflicts), opt::text("first_frame_resource"),
            opt::path("last_frame_file").conflicts(kLastFrameConflicts), opt::text("last_frame_resource"),
            opt::text("model"), opt::path("reference_files").long_name("reference-file").repeatable(),
            opt::text("reference_resources").long_name("reference-resource").repeatable(), opt::text("ratio"),
            opt::text("resolution"), opt::u32("duration_seconds").range(2, 15), opt::flag("generate_audio"),
            opt::text("performance_tier"), opt::text("prompt").required(),
            opt::u32("frame_count").range(5, 121).default_value("25"),
            opt::u32("width").range(256, 1280).default_value("512"),
            opt::u32("height").range(256, 1280).default_value("512"), opt::fps("fps").default_value("12"),
            opt::choice("format", kFormats).default_value("png"),
            opt::text("fixed_crop")
                .default_value("none")
                .value_name("none|auto|LEFT,TOP,RIGHT,BOTTOM")
                .help("Shared stage crop for --local; auto detects matte borders"),
            opt::flag("wait"), opt::flag("download"), opt::path("output").value_name("DIRECTORY"),
            opt::flag("remove_background").help("Remove backgrounds from every generated frame before downloading"),
            opt::flag("overwrite"), opt::flag("json"), opt::duration("poll_interval").default_value("2s"),
            opt::duration("timeout").default_value("10m"), opt::text("idempotency_key")));

// The receipt is the one required option of its own; canvas and session come from the same shared
// groups as in `animation`, and the timing defaults are the same.
constexpr auto kAnimationResumeOptions =
    join(kCanvasArgs, kSessionArgs,
         options(opt::path("receipt").required().value_name("RECEIPT").help(
                     "processing-receipt.json of a background removal that stopped"),
                 opt::duration("poll_interval").default_value("2s"), opt::duration("timeout").default_value("10m"),
                 opt::flag("json")));

}  // namespace

constexpr CommandSpec kAnimationSpec = CommandSpec::leaf("animation", kAnimationOptions);
// Named by the failure message of a background removal, not listed among the image commands.
constexpr CommandSpec kAnimationResumeSpec = CommandSpec::leaf("animation-resume", kAnimationResumeOptions).hidden();

AnimationResumeArgs read_animation_resume_args(const Matches& m) {
  AnimationResumeArgs a;
  a.canvas = read_canvas_args(m);
  a.session = read_session_args(m);
  a.receipt = m.path("receipt");
  a.poll_interval = m.duration("poll_interval");
  a.timeout = m.duration("timeout");
  a.json = m.flag("json");
  return a;
}

SequenceAnimationArgs read_sequence_animation_args(const Matches& m) {
  SequenceAnimationArgs a;
  a.canvas = read_canvas_args(m);
  a.session = read_session_args(m);
  a.local = m.flag("local");
  // All four frame sources are optional, so a run with no end frames leaves them all empty.
  a.first_frame_file = m.opt_path("first_frame_file");
  a.first_frame_resource = m.opt_text("first_frame_resource");
  a.last_frame_file = m.opt_path("last_frame_file");
  a.last_frame_resource = m.opt_text("last_frame_resource");
  a.model = m.opt_text("model");
  // The key is plural although users repeat `--reference-file`, once for each path; the values
  // collect into one list.
  a.reference_files = m.paths("reference_files");
  a.reference_resources = m.texts("reference_resources");
  // Takes the clip settings from the same matches; ratio, resolution, duration_seconds,
  // generate_audio and performance_tier are not read by name in this function.
  a.clip = read_video_clip_args(m);
  a.prompt = m.text("prompt");
  a.frame_count = m.number<std::uint32_t>("frame_count");
  a.width = m.number<std::uint32_t>("width");
  a.height = m.number<std::uint32_t>("height");
  a.fps = m.number<float>("fps");
  a.format = m.text("format");
  // Kept as text: `none`, `auto` or four comma-separated numbers reach the record unparsed.
  a.fixed_crop = m.text("fixed_crop");
  // The table declares no conflict among wait, download, output and remove_background, so each is
  // recorded independently of the others.
  a.wait = m.flag("wait");
  a.download = m.flag("download");
  a.output = m.opt_path("output");
  a.remove_background = m.flag("remove_background");
  a.overwrite = m.flag("overwrite");
  a.json = m.flag("json");
  a.poll_interval = m.duration("poll_interval");
  a.timeout = m.duration("timeout");
  a.idempotency_key = m.opt_text("idempotency_key");
  return a;
}

}  // namespace tandrel::cli::image
