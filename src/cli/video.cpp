/*
 * Declares the options of the video subcommands and copies their parsed values into records.
 * Limits on one option, conflicts between options and the choice of a source stand in the
 * constexpr tables; the readers then fetch values by id and compare nothing. read_command gives
 * read_subcommand the spec list and one reader per spec, and returns the alternative of the
 * subcommand that was typed.
 */
#include "cli/video.hpp"

namespace tandrel::cli::video {
namespace {

constexpr std::string_view kExportFormats[] = {"mp4", "gif", "sprite-sheet"};
constexpr std::string_view kLayouts[] = {"horizontal", "vertical"};
// source_duration_ms goes up to 600000, which is 10 minutes. fps is a whole number here, while
// extract-frames declares its own fps as a fractional rate. columns and rows have no default, so
// the record can show that the user left them open; spacing and layout have one and are read as
// plain values.
constexpr auto kSequenceExportOptions = join(
    kCanvasArgs, kResourceToolArgs,
    options(
        opt::path("frames").required().help("JSON array of ordered {id, sourceFrameIndex, timeMs, holdFrames} records"),
        opt::u32("source_duration_ms").range(1, 600000).required(), opt::f64("source_fps").required(),
        opt::choice("format", kExportFormats).required(), opt::u32("width").range(1, 8192).required(),
        opt::u32("height").range(1, 8192).required(), opt::u32("fps").range(1, 60).default_value("12"),
        opt::choice("layout", kLayouts).default_value("horizontal"), opt::u32("columns").range(1, 300),
        opt::u32("rows").range(1, 300), opt::u32("spacing").range(0, 256).default_value("0"),
        opt::flag("loop_playback"), opt::text("idempotency_key")));

// start may be left out and means the beginning of the video, but end has to be typed. Nothing in
// this table compares the two.
constexpr auto kTrimOptions =
    join(kCanvasArgs, kResourceToolArgs, options(opt::f64("start").default_value("0"), opt::f64("end").required()));

constexpr auto kFrameSampleOptions =
    join(kResourceToolArgs,
         options(opt::f64("at_seconds").default_value("0").help("Timestamp in seconds; zero samples the first frame")));

// An end frame comes from a local file or an owned resource, never both. A quote has nothing to
// wait for or save; --overwrite alone writes nothing, so it may stay beside --quote-only.
constexpr std::string_view kFirstFrameConflicts[] = {"first_frame_resource"};
// Each end frame has its own conflict list, so a local first frame may go with an owned last
// frame. One list for both would forbid that mix.
constexpr std::string_view kLastFrameConflicts[] = {"last_frame_resource"};
constexpr std::string_view kQuoteOnlyConflicts[] = {"wait", "download", "output"};
// The ids of the repeatable media options are plural because they name the whole list, while
// long_name gives the singular form typed once per item, as in --video-file. The readers use the
// ids, so changing a long name leaves them alone.
constexpr auto kGenerateOptions =
    join(kCanvasArgs,
         options(opt::text("function").help("Published function; defaults to video.generate"),
                 opt::text("binding").help("Published binding ID for the selected model")),
         kSessionArgs, options(opt::text("model").required(), opt::text("prompt").required()), kReferenceArgs,
         options(opt::text("video_resources").long_name("video-resource").repeatable(),
                 opt::text("audio_resources").long_name("audio-resource").repeatable(),
                 opt::path("video_files").long_name("video-file").repeatable(),
                 opt::path("audio_files").long_name("audio-file").repeatable(),
                 opt::path("upload_receipt_dir")
                     .help("Persistent upload receipts; defaults to .tandrel-cli/uploads in the current directory"),
                 opt::path("first_frame_file").conflicts(kFirstFrameConflicts),
                 opt::path("last_frame_file").conflicts(kLastFrameConflicts), opt::text("first_frame_resource"),
                 opt::text("last_frame_resource"), opt::flag("quote_only").conflicts(kQuoteOnlyConflicts),
                 opt::text("ratio"), opt::text("resolution"), opt::u32("duration_seconds").range(2, 30),
                 opt::flag("generate_audio"), opt::text("performance_tier")),
         task_output_args("20m"), options(opt::text("idempotency_key")));

// The source is a local file or an owned resource: exactly one of the two. Frame indices replace
// rate sampling, and a first/last position replaces both indices and the sampled time range.
constexpr std::string_view kSourceMembers[] = {"input", "resource_id"};
// required makes the command fail when neither member is typed. A plain conflict between the two
// would still let an empty command line through.
constexpr ArgGroup kExtractFramesGroups[] = {{"source", kSourceMembers, /*required=*/true}};
constexpr std::string_view kFrameIndexConflicts[] = {"fps"};
// fps and start have defaults, so they have a value even when not typed. These conflicts therefore
// have to concern typed options only; if a default counted, --position could not be used at all.
constexpr std::string_view kPositionConflicts[] = {"frame_index", "fps", "start", "end"};
constexpr std::string_view kPositions[] = {"first", "last"};
constexpr std::string_view kFrameFormats[] = {"png", "webp"};
// width and height are declared independently, and the rule that they go together stands in their
// help. The same holds for the strictly increasing order of frame_index: the table declares no
// check for it, so the record carries the indices as typed.
constexpr auto kExtractFramesOptions = join(
    kCanvasArgs, kSessionArgs,
    options(opt::path("input").help("Local video, mutually exclusive with --resource-id"),
            opt::text("resource_id").help("Owned video to download and decode locally"),
            opt::f64("start").default_value("0"), opt::f64("end"),
            opt::u32("frame_index")
                .repeatable()
                .conflicts(kFrameIndexConflicts)
                .help("Zero-based source frame indices, strictly increasing; replaces FPS sampling"),
            opt::choice("position", kPositions)
                .conflicts(kPositionConflicts)
                .help("Extract the first or last decoded video frame (last requires ffprobe)"),
            opt::path("output").required().value_name("DIRECTORY").help("Directory receiving independent frame images"),
            opt::fps("fps").default_value("12").help("Uniform extraction rate in frames per second"),
            opt::choice("format", kFrameFormats).default_value("png").help("Output image format"),
            opt::u32("width").help("Optional fixed canvas width; must be paired with --height"),
            opt::u32("height").help("Optional fixed canvas height; must be paired with --width"),
            opt::flag("overwrite").help("Replace an existing output directory"),
            opt::flag("json").help("Print extraction metadata as JSON")));

constexpr CommandSpec kSequenceExportSpec = CommandSpec::leaf("sequence-export", kSequenceExportOptions);
constexpr CommandSpec kTrimSpec = CommandSpec::leaf("trim", kTrimOptions);
constexpr CommandSpec kFrameSampleSpec = CommandSpec::leaf("frame-sample", kFrameSampleOptions);
constexpr CommandSpec kModelsSpec = CommandSpec::leaf("models", kModelsArgs);
constexpr CommandSpec kGenerateSpec = CommandSpec::leaf("generate", kGenerateOptions);
constexpr CommandSpec kExtractFramesSpec =
    CommandSpec::leaf("extract-frames", kExtractFramesOptions).with_groups(kExtractFramesGroups);
// Same order as the alternatives of VideoCommand and the readers in read_command; a subcommand
// added here needs its place in both.
constexpr const CommandSpec* kSubcommands[] = {&kSequenceExportSpec, &kTrimSpec,     &kFrameSampleSpec,
                                               &kModelsSpec,         &kGenerateSpec, &kExtractFramesSpec};

ExportArgs read_export_args(const Matches& m) {
  ExportArgs a;
  a.canvas = read_canvas_args(m);
  a.tool = read_resource_tool_args(m);
  a.frames = m.path("frames");
  a.source_duration_ms = m.number<std::uint32_t>("source_duration_ms");
  a.source_fps = m.number<double>("source_fps");
  a.format = m.text("format");
  a.width = m.number<std::uint32_t>("width");
  a.height = m.number<std::uint32_t>("height");
  // The type asked for follows the declaration: opt::u32 here, so std::uint32_t. The default "12"
  // fills the value when fps is not typed.
  a.fps = m.number<std::uint32_t>("fps");
  a.layout = m.text("layout");
  a.columns = m.opt_number<std::uint32_t>("columns");
  a.rows = m.opt_number<std::uint32_t>("rows");
  a.spacing = m.number<std::uint32_t>("spacing");
  a.loop_playback = m.flag("loop_playback");
  a.idempotency_key = m.opt_text("idempotency_key");
  return a;
}

TrimArgs read_trim_args(const Matches& m) {
  // TrimArgs is filled by position. start and end are both doubles, so swapping them would still
  // compile.
  return {read_canvas_args(m), read_resource_tool_args(m), m.number<double>("start"), m.number<double>("end")};
}

FrameArgs read_frame_args(const Matches& m) { return {read_resource_tool_args(m), m.number<double>("at_seconds")}; }

VideoGenerateArgs read_generate_args(const Matches& m) {
  VideoGenerateArgs a;
  a.canvas = read_canvas_args(m);
  a.function = m.opt_text("function");
  a.binding = m.opt_text("binding");
  a.session = read_session_args(m);
  a.model = m.text("model");
  a.prompt = m.text("prompt");
  a.reference_files = m.paths("reference_files");
  a.reference_resources = m.texts("reference_resources");
  // Resources and files land in separate lists, which lose the order in which the two kinds were
  // typed relative to each other. Where that order matters, typed_order recovers it from the raw
  // arguments.
  a.video_resources = m.texts("video_resources");
  a.audio_resources = m.texts("audio_resources");
  a.video_files = m.paths("video_files");
  a.audio_files = m.paths("audio_files");
  a.upload_receipt_dir = m.opt_path("upload_receipt_dir");
  a.first_frame_file = m.opt_path("first_frame_file");
  a.last_frame_file = m.opt_path("last_frame_file");
  a.first_frame_resource = m.opt_text("first_frame_resource");
  a.last_frame_resource = m.opt_text("last_frame_resource");
  a.quote_only = m.flag("quote_only");
  // ratio, resolution and the other clip options have no line of their own here; the clip record
  // is filled by a shared reader from the same matches.
  a.clip = read_video_clip_args(m);
  a.task_output = read_task_output_args(m);
  a.idempotency_key = m.opt_text("idempotency_key");
  return a;
}

VideoExtractFramesArgs read_extract_frames_args(const Matches& m) {
  VideoExtractFramesArgs a;
  a.canvas = read_canvas_args(m);
  a.session = read_session_args(m);
  // The source group guarantees that exactly one of input and resource_id is filled.
  a.input = m.opt_path("input");
  a.resource_id = m.opt_text("resource_id");
  a.start = m.number<double>("start");
  a.end = m.opt_number<double>("end");
  // The list is empty when no index was typed. When it is not, fps below still holds its default
  // of 12, so code that uses the record has to look at frame_index and position before it relies
  // on the rate.
  a.frame_index = m.numbers<std::uint32_t>("frame_index");
  a.position = m.opt_text("position");
  a.output = m.path("output");
  // A float, because opt::fps accepts fractional rates such as 0.5.
  a.fps = m.number<float>("fps");
  a.format = m.text("format");
  a.width = m.opt_number<std::uint32_t>("width");
  a.height = m.opt_number<std::uint32_t>("height");
  a.overwrite = m.flag("overwrite");
  a.json = m.flag("json");
  return a;
}

}  // namespace

// constexpr alone would make this name local to the file; the extern declaration in the header
// gives it external linkage, so other files can refer to the `video` node.
constexpr CommandSpec kCommand = CommandSpec::group("video", kSubcommands);

// read_export_args belongs to sequence-export and so comes first, and read_models_args is the
// shared reader for the model listing.
VideoCommand read_command(const Matches& m) {
  return read_subcommand<VideoCommand>(m, kSubcommands, read_export_args, read_trim_args, read_frame_args,
                                       read_models_args, read_generate_args, read_extract_frames_args);
}

}  // namespace tandrel::cli::video
