/*
 * Declares the options for layer decomposition, batch plans, the nested `decompose` group and
 * palette extraction, and turns parsed matches into records. Each option table is tied to a
 * command name by a spec, and a reader fetches the values by the same keys. The `decompose` leaves
 * are private to this file and reached through kDecomposeSubs, whose order read_decompose_command
 * follows. Shared groups joined into a table are read by shared readers, so a table and its reader
 * have to change together.
 */
#include "cli/image_decompose.hpp"

namespace tandrel::cli::image {
namespace {

// --quote-only only prices the request, so anything that waits for or saves its results is refused.
constexpr std::string_view kWaitOutputDir[] = {"wait", "output_dir"};
// For `run`, which also refuses `output` next to a quote; its own option block declares only
// output_dir of these three, so the other names refer to the joined groups.
constexpr std::string_view kWaitOutputDirOutput[] = {"wait", "output_dir", "output"};

// Declares `wait` directly and joins poll_timing with a 10 minute argument instead of kObserve,
// yet read_layer_args still uses read_observe, so the keys have to stay compatible with that
// reader.
constexpr auto kLayerDecomposeOptions =
    join(kCanvasArgs, kSessionArgs,
         options(opt::text("resource_id").required(),
                 opt::path("output_dir").help("New directory receiving every returned layer and a manifest"),
                 opt::flag("wait"), opt::flag("quote_only").conflicts(kWaitOutputDir), opt::text("idempotency_key"),
                 opt::flag("json")),
         poll_timing("10m"));

// Unlike `layer-decompose`, the output directory is mandatory here, and there is no quote or
// idempotency option.
constexpr auto kBatchOptions = join(
    kSessionArgs, kCanvasArgs,
    options(opt::path("plan").required().help("JSON plan; relative input paths are resolved from the plan directory"),
            opt::path("output_dir").required(),
            opt::flag("continue_on_error").help("Keep successful files and record per-file failures in the manifest"),
            opt::flag("json")));

// The decomposition listings page by an opaque cursor.
constexpr auto kCursorPage = options(opt::text("cursor"), opt::u32("limit").range(1, 50).default_value("50"));

// Both filters are optional, so a listing can be asked for without naming a resource or a project.
constexpr auto kListOptions =
    join(kDecomposeCommonArgs, options(opt::text("resource_id"), opt::text("project_id")), kCursorPage);

constexpr std::string_view kKinds[] = {"humanoid", "object", "scene"};
// `kind` has no default, so the caller has to choose one of the three values.
constexpr auto kAnalyzeOptions = join(
    kDecomposeCommonArgs,
    options(opt::text("resource_id").required(), opt::choice("kind", kKinds).required(), opt::text("project_id"),
            opt::text("parent_id"), opt::text("idempotency_key"),
            opt::path("output").help("New file receiving the completed analysis and editable plan; implies waiting")),
    kObserve);

constexpr auto kGetOptions =
    join(kDecomposeCommonArgs, options(opt::text("analysis_id").required(), opt::path("output")), kObserve);

constexpr std::string_view kViewModes[] = {"single", "three_view"};
constexpr std::string_view kStyleModes[] = {"original", "clay"};
// The two modes default to `single` and `original`, so the reader finds a value for both even when
// neither is typed.
constexpr auto kRunOptions = join(kCanvasArgs, kDecomposePlanArgs,
                                  options(opt::choice("view_mode", kViewModes).default_value("single"),
                                          opt::choice("style_mode", kStyleModes).default_value("original"),
                                          opt::flag("quote_only").conflicts(kWaitOutputDirOutput),
                                          opt::text("idempotency_key"), opt::path("output_dir")),
                                  kObserve);

constexpr auto kRunsOptions = join(kDecomposeCommonArgs, options(opt::text("analysis_id").required()), kCursorPage);

// Required and repeatable together mean at least one part: `--part-id a --part-id b` yields a and
// b, while leaving it out is an error rather than a retry of everything.
constexpr auto kRetryOptions =
    join(kCanvasArgs, kGetRunArgs,
         options(opt::text("part_ids")
                     .long_name("part-id")
                     .required()
                     .repeatable()
                     .help("Explicit failed/blocked part IDs, repeated for multiple parts"),
                 opt::flag("quote_only").conflicts(kWaitOutputDir), opt::text("idempotency_key")));

// These leaf specs have internal linkage, which lets such general names live in the shared image
// namespace without clashing with other source files.
constexpr CommandSpec kConfigSpec = CommandSpec::leaf("config", kDecomposeCommonArgs);
constexpr CommandSpec kListSpec = CommandSpec::leaf("list", kListOptions);
constexpr CommandSpec kAnalyzeSpec = CommandSpec::leaf("analyze", kAnalyzeOptions);
constexpr CommandSpec kGetSpec = CommandSpec::leaf("get", kGetOptions);
constexpr CommandSpec kSavePlanSpec = CommandSpec::leaf("save-plan", kDecomposePlanArgs);
constexpr CommandSpec kRunSpec = CommandSpec::leaf("run", kRunOptions);
constexpr CommandSpec kRunsSpec = CommandSpec::leaf("runs", kRunsOptions);
constexpr CommandSpec kGetRunSpec = CommandSpec::leaf("get-run", kGetRunArgs);
constexpr CommandSpec kRetrySpec = CommandSpec::leaf("retry", kRetryOptions);
// The order matters beyond the help listing: the readers in read_decompose_command are passed in
// this same sequence.
constexpr const CommandSpec* kDecomposeSubs[] = {&kConfigSpec, &kListSpec, &kAnalyzeSpec, &kGetSpec,  &kSavePlanSpec,
                                                 &kRunSpec,    &kRunsSpec, &kGetRunSpec,  &kRetrySpec};

// Joins neither the session nor the canvas group, so the command takes just a file, a color limit
// from 1 to 10 and the output switch.
constexpr auto kExtractPaletteOptions =
    options(opt::path("file").required(), opt::u8("max_colors").range(1, 10).default_value("10"), opt::flag("json"));

// Fills the record by position, so the cursor has to stay before the limit. Usable only with
// tables that join kCursorPage, as `list` and `runs` do; without `--limit` the default gives 50.
CursorPage read_cursor_page(const Matches& m) { return {m.opt_text("cursor"), m.number<std::uint32_t>("limit")}; }

ListArgs read_list_args(const Matches& m) {
  ListArgs a;
  a.common = read_json_session_args(m);
  a.resource_id = m.opt_text("resource_id");
  a.project_id = m.opt_text("project_id");
  a.page = read_cursor_page(m);
  return a;
}

AnalyzeArgs read_analyze_args(const Matches& m) {
  AnalyzeArgs a;
  a.common = read_json_session_args(m);
  a.resource_id = m.text("resource_id");
  a.kind = m.text("kind");
  a.project_id = m.opt_text("project_id");
  a.parent_id = m.opt_text("parent_id");
  a.idempotency_key = m.opt_text("idempotency_key");
  // Stored as given; the waiting that its help text mentions is not added to `observe` by this
  // function.
  a.output = m.opt_path("output");
  a.observe = read_observe(m);
  return a;
}

GetArgs read_get_args(const Matches& m) {
  GetArgs a;
  a.common = read_json_session_args(m);
  a.analysis_id = m.text("analysis_id");
  a.output = m.opt_path("output");
  a.observe = read_observe(m);
  return a;
}

RunArgs read_run_args(const Matches& m) {
  RunArgs a;
  a.canvas = read_canvas_args(m);
  // `run` joins no kDecomposeCommonArgs of its own, so there is no separate common record to fill
  // here as there is in `list` or `get`.
  a.plan = read_decompose_plan_args(m);
  a.view_mode = m.text("view_mode");
  a.style_mode = m.text("style_mode");
  a.quote_only = m.flag("quote_only");
  a.idempotency_key = m.opt_text("idempotency_key");
  a.output_dir = m.opt_path("output_dir");
  a.observe = read_observe(m);
  return a;
}

RunsArgs read_runs_args(const Matches& m) {
  RunsArgs a;
  a.common = read_json_session_args(m);
  a.analysis_id = m.text("analysis_id");
  a.page = read_cursor_page(m);
  return a;
}

RetryArgs read_retry_args(const Matches& m) {
  RetryArgs a;
  a.canvas = read_canvas_args(m);
  // Reads the part of the table that comes from kGetRunArgs, the same group and reader that
  // `get-run` uses alone, so a change to either affects both commands.
  a.run = read_get_run_args(m);
  a.part_ids = m.texts("part_ids");
  a.quote_only = m.flag("quote_only");
  a.idempotency_key = m.opt_text("idempotency_key");
  return a;
}

}  // namespace

constexpr CommandSpec kLayerDecomposeSpec = CommandSpec::leaf("layer-decompose", kLayerDecomposeOptions);
constexpr CommandSpec kBatchSpec = CommandSpec::leaf("batch", kBatchOptions);
// Visible outside this file, unlike its leaves, which are reached through the pointers it holds.
constexpr CommandSpec kDecomposeSpec =
    CommandSpec::group("decompose", kDecomposeSubs)
        .with_about("Analyze and execute semantic part decomposition using editable versioned plans");
constexpr CommandSpec kExtractPaletteSpec = CommandSpec::leaf("extract-palette", kExtractPaletteOptions);

LayerArgs read_layer_args(const Matches& m) {
  LayerArgs a;
  a.canvas = read_canvas_args(m);
  a.session = read_session_args(m);
  a.resource_id = m.text("resource_id");
  a.output_dir = m.opt_path("output_dir");
  // The conflict with `wait` and `output_dir` is declared in the option table and is not checked
  // again here.
  a.quote_only = m.flag("quote_only");
  a.idempotency_key = m.opt_text("idempotency_key");
  a.json = m.flag("json");
  a.observe = read_observe(m);
  return a;
}

BatchArgs read_batch_args(const Matches& m) {
  BatchArgs a;
  a.session = read_session_args(m);
  a.canvas = read_canvas_args(m);
  a.plan = m.path("plan");
  // Read as a plain path because the option is required; in `layer-decompose` the same key is
  // optional and needs opt_path.
  a.output_dir = m.path("output_dir");
  a.continue_on_error = m.flag("continue_on_error");
  a.json = m.flag("json");
  return a;
}

DecomposeCommand read_decompose_command(const Matches& m) {
  // `config`, `save-plan` and `get-run` add no options to a shared group, so the shared readers
  // serve them directly. A new leaf needs its reader at the same position as its entry in
  // kDecomposeSubs.
  return read_subcommand<DecomposeCommand>(m, kDecomposeSubs, read_json_session_args, read_list_args, read_analyze_args,
                                           read_get_args, read_decompose_plan_args, read_run_args, read_runs_args,
                                           read_get_run_args, read_retry_args);
}

ExtractArgs read_extract_args(const Matches& m) {
  ExtractArgs a;
  a.file = m.path("file");
  // The type matches the u8 declaration, and the range of 1 to 10 fits it easily.
  a.max_colors = m.number<std::uint8_t>("max_colors");
  a.json = m.flag("json");
  return a;
}

}  // namespace tandrel::cli::image
