// The option groups that many commands share: each is a constexpr option table that a command's
// table embeds with `join` at the group's place, plus the reader of the record it fills (the
// records themselves are plain data in args/option_groups.hpp, below every layer that uses them).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "args/option_groups.hpp"
#include "cli/engine.hpp"

namespace tandrel::cli {

// The records the groups fill; every family namespace below sees them too.
using namespace tandrel::args;

// ---- option tables --------------------------------------------------------------------------

inline constexpr auto kApiArgs = options(opt::text("api_url"));

inline constexpr auto kSessionArgs = join(kApiArgs, options(opt::path("session_file")));

// JsonSessionArgs, DecomposeCommonArgs and ToolboxCommonArgs are one record, read by
// read_json_session_args; the decomposition table has its own help for --json.
inline constexpr auto kJsonSessionArgs = join(kSessionArgs, options(opt::flag("json")));
inline constexpr auto kToolboxCommonArgs = kJsonSessionArgs;
inline constexpr auto kDecomposeCommonArgs =
    join(kSessionArgs, options(opt::flag("json").help("All decomposition commands emit structured JSON")));

inline constexpr std::string_view kModelsTechnicalConflicts[] = {"builtin"};
inline constexpr auto kModelsArgs = join(
    kSessionArgs,
    options(opt::flag("json"),
            opt::flag("technical")
                .help("Inspect the unauthenticated technical directory instead of published bindings")
                .conflicts(kModelsTechnicalConflicts),
            opt::flag("builtin").help("Inspect the offline CLI image parameter snapshot; not publication status")));

inline constexpr auto kCanvasArgs =
    options(opt::text("project_id").help("Target canvas; otherwise use this environment/account's directory binding"),
            opt::flag("no_attach").help("Explicitly keep the result outside a canvas"));

// How every waiting command polls: every two seconds unless told otherwise, for at most a
// timeout whose default is the command's own.
constexpr std::array<OptionSpec, 2> poll_timing(std::string_view default_timeout) {
  return options(opt::duration("poll_interval").default_value("2s"),
                 opt::duration("timeout").default_value(default_timeout));
}

// Observe: --wait, then how it polls; `wait_help` is the command's own word for what it waits for.
constexpr std::array<OptionSpec, 3> observe_args(std::string_view default_timeout, std::string_view wait_help = {}) {
  return join(options(opt::flag("wait").help(wait_help)), poll_timing(default_timeout));
}

// Numbered pages of a listing: from page 1, of at most `max_size` items each.
constexpr std::array<OptionSpec, 2> page_args(std::int64_t max_size, std::string_view default_size) {
  return options(opt::u32("page").min(1).default_value("1"),
                 opt::u32("page_size").range(1, max_size).default_value(default_size));
}

// TaskOutputArgs, the same options in every task-creating command but for how long a wait lasts
// by default.
constexpr std::array<OptionSpec, 7> task_output_args(std::string_view default_timeout) {
  return join(
      options(opt::flag("wait"), opt::flag("download"), opt::path("output"), opt::flag("overwrite"), opt::flag("json")),
      poll_timing(default_timeout));
}

// Local reference images and owned reference resources, in the order typed.
inline constexpr auto kReferenceArgs =
    options(opt::path("reference_files").long_name("reference-file").repeatable(),
            opt::text("reference_resources").long_name("reference-resource").repeatable());

inline constexpr std::string_view kGenerationQuoteOnlyConflicts[] = {"wait", "download", "output", "overwrite"};
// A generation's quote switch and the published function and binding it runs under.
inline constexpr auto kGenerationRouteArgs =
    options(opt::flag("quote_only")
                .help("Quote only; do not create a generation task. Local references may be uploaded")
                .conflicts(kGenerationQuoteOnlyConflicts),
            opt::text("function"), opt::text("binding"));
inline constexpr auto kGenerationArgs = join(kCanvasArgs, kGenerationRouteArgs, kSessionArgs,
                                             options(opt::text("model").required(), opt::text("prompt").required()),
                                             task_output_args("10m"), options(opt::text("idempotency_key")));

inline constexpr auto kImageTasksArgs =
    join(kJsonSessionArgs, options(opt::u16("page").range(1, 65535).default_value("1"),
                                   opt::u16("page_size").range(1, 100).default_value("20"), opt::text("project_id"),
                                   opt::text("status")));

inline constexpr auto kImageTaskGetArgs = join(kJsonSessionArgs, options(opt::text("task_id").required()));

inline constexpr auto kJobArgs = join(kJsonSessionArgs, options(opt::text("job_id").required()));

inline constexpr auto kResourceToolArgs =
    join(kSessionArgs, options(opt::text("resource_id").required()), task_output_args("10m"));

inline constexpr auto kOperationArgs = join(
    kSessionArgs,
    options(opt::text("project_id").help("Defaults to the environment/account-scoped receipt, then directory binding"),
            opt::text("operation_id").required()),
    observe_args("2m"), options(opt::flag("json")));

inline constexpr auto kObserve = observe_args("20m");

inline constexpr auto kDecomposePlanArgs =
    join(kDecomposeCommonArgs,
         options(opt::text("analysis_id").required(),
                 opt::path("plan").required().help(
                     "Analysis JSON exported by analyze/get. Edit only its plan; retain id and revision"),
                 opt::path("output").help("New snapshot with the updated revision, needed for subsequent runs")));

inline constexpr auto kGetRunArgs =
    join(kDecomposeCommonArgs,
         options(opt::text("analysis_id").required(), opt::text("run_id").required(),
                 opt::path("output_dir")
                     .help("Download completed parts to a new directory; implies waiting. Failed parts remain in the "
                           "manifest")),
         kObserve);

inline constexpr auto kTemplateArgs = join(kToolboxCommonArgs, options(opt::text("template_id").required()));

inline constexpr std::string_view kProcessingQuoteOnlyConflicts[] = {"wait", "output_dir"};
inline constexpr auto kProcessingArgs =
    join(kSessionArgs, options(opt::text("resource_id").required()), kCanvasArgs,
         options(opt::text("binding").help("Select a published binding when the directory has multiple Meshy choices"),
                 opt::flag("quote_only").conflicts(kProcessingQuoteOnlyConflicts),
                 opt::path("output_dir").help("Wait and download the full model file group to a new directory"),
                 opt::text("idempotency_key")),
         observe_args("10m"), options(opt::flag("json")));

inline constexpr auto kLocalArgs =
    join(kSessionArgs, kCanvasArgs, observe_args("2m", "Wait for canvas insertion after saving the local files"));

inline constexpr auto kOutputArgs = join(
    kLocalArgs,
    options(opt::path("file").required(), opt::path("output").required(), opt::flag("overwrite"), opt::flag("json")));

inline constexpr std::string_view kResizeFilters[] = {"nearest", "triangle", "catmull-rom", "gaussian", "lanczos3"};
inline constexpr auto kResizeArgs =
    join(kOutputArgs, options(opt::u32("width").required(), opt::u32("height").required(),
                              opt::choice("filter", kResizeFilters).default_value("lanczos3")));

// ---- readers (each reads the matches of the command that embeds the group) -------------------

ApiArgs read_api_args(const Matches& m);
SessionArgs read_session_args(const Matches& m);
JsonSessionArgs read_json_session_args(const Matches& m);
ModelsArgs read_models_args(const Matches& m);
PageArgs read_page_args(const Matches& m);
CanvasArgs read_canvas_args(const Matches& m);
TaskOutputArgs read_task_output_args(const Matches& m);
VideoClipArgs read_video_clip_args(const Matches& m);
GenerationArgs read_generation_args(const Matches& m);
ImageTasksArgs read_image_tasks_args(const Matches& m);
ImageTaskGetArgs read_image_task_get_args(const Matches& m);
JobArgs read_job_args(const Matches& m);
ResourceToolArgs read_resource_tool_args(const Matches& m);
OperationArgs read_operation_args(const Matches& m);
Observe read_observe(const Matches& m);
DecomposePlanArgs read_decompose_plan_args(const Matches& m);
GetRunArgs read_get_run_args(const Matches& m);
TemplateArgs read_template_args(const Matches& m);
ProcessingArgs read_processing_args(const Matches& m);
LocalArgs read_local_args(const Matches& m);
OutputArgs read_output_args(const Matches& m);
ResizeArgs read_resize_args(const Matches& m);

}  // namespace tandrel::cli
