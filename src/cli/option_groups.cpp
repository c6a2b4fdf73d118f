/*
 * Turns the matches of one parsed command into plain option records, looking each value up by the
 * name its table gave it. The readers nest as the tables do: the API group sits in the session
 * group, that in the JSON session group, and the local options in the output options, which sit in
 * the resize ones. A reader fits only a command whose table joins the same group, since it asks
 * for the names declared there. The optional getters serve options that may be left out.
 */
#include "cli/option_groups.hpp"

namespace tandrel::cli {

ApiArgs read_api_args(const Matches& m) { return ApiArgs{m.opt_text("api_url")}; }

SessionArgs read_session_args(const Matches& m) { return SessionArgs{read_api_args(m), m.opt_path("session_file")}; }

JsonSessionArgs read_json_session_args(const Matches& m) { return {read_session_args(m), m.flag("json")}; }

// Filled by position: the three flags are read the same way, so swapping two still compiles and
// silently changes which switch the command sees.
ModelsArgs read_models_args(const Matches& m) {
  return {read_session_args(m), m.flag("json"), m.flag("technical"), m.flag("builtin")};
}

// Read as 32 bits to match opt::u32 in page_args; read_image_tasks_args reads the same names as 16
// bits because its table declares them with opt::u16.
PageArgs read_page_args(const Matches& m) {
  return {m.number<std::uint32_t>("page"), m.number<std::uint32_t>("page_size")};
}

CanvasArgs read_canvas_args(const Matches& m) { return {m.opt_text("project_id"), m.flag("no_attach")}; }

TaskOutputArgs read_task_output_args(const Matches& m) {
  TaskOutputArgs a;
  a.wait = m.flag("wait");
  a.download = m.flag("download");
  a.output = m.opt_path("output");
  a.overwrite = m.flag("overwrite");
  a.json = m.flag("json");
  a.poll_interval = m.duration("poll_interval");
  a.timeout = m.duration("timeout");
  return a;
}

VideoClipArgs read_video_clip_args(const Matches& m) {
  VideoClipArgs a;
  a.duration_seconds = m.opt_number<std::uint32_t>("duration_seconds");
  a.ratio = m.opt_text("ratio");
  a.resolution = m.opt_text("resolution");
  a.performance_tier = m.opt_text("performance_tier");
  a.generate_audio = m.flag("generate_audio");
  return a;
}

GenerationArgs read_generation_args(const Matches& m) {
  GenerationArgs a;
  a.canvas = read_canvas_args(m);
  // kGenerationRouteArgs makes this switch conflict with wait, download, output and overwrite, so
  // a quote leaves those parts of task_output unset.
  a.quote_only = m.flag("quote_only");
  a.function = m.opt_text("function");
  a.binding = m.opt_text("binding");
  a.session = read_session_args(m);
  a.model = m.text("model");
  a.prompt = m.text("prompt");
  a.task_output = read_task_output_args(m);
  a.idempotency_key = m.opt_text("idempotency_key");
  return a;
}

ImageTasksArgs read_image_tasks_args(const Matches& m) {
  ImageTasksArgs a;
  a.json_session = read_json_session_args(m);
  a.page = m.number<std::uint16_t>("page");
  a.page_size = m.number<std::uint16_t>("page_size");
  a.project_id = m.opt_text("project_id");
  a.status = m.opt_text("status");
  return a;
}

ImageTaskGetArgs read_image_task_get_args(const Matches& m) { return {read_json_session_args(m), m.text("task_id")}; }

JobArgs read_job_args(const Matches& m) { return {read_json_session_args(m), m.text("job_id")}; }

ResourceToolArgs read_resource_tool_args(const Matches& m) {
  ResourceToolArgs a;
  a.session = read_session_args(m);
  a.resource_id = m.text("resource_id");
  a.task_output = read_task_output_args(m);
  return a;
}

OperationArgs read_operation_args(const Matches& m) {
  OperationArgs a;
  a.session = read_session_args(m);
  a.project_id = m.opt_text("project_id");
  a.operation_id = m.text("operation_id");
  a.observe = read_observe(m);
  a.json = m.flag("json");
  return a;
}

// Takes wait from its own flag alone. In read_get_run_args an output_dir without --wait still
// gives a false wait here, so code acting on that record has to look at both fields.
Observe read_observe(const Matches& m) { return {m.flag("wait"), m.duration("poll_interval"), m.duration("timeout")}; }

DecomposePlanArgs read_decompose_plan_args(const Matches& m) {
  return {read_json_session_args(m), m.text("analysis_id"), m.path("plan"), m.opt_path("output")};
}

GetRunArgs read_get_run_args(const Matches& m) {
  return {read_json_session_args(m), m.text("analysis_id"), m.text("run_id"), m.opt_path("output_dir"),
          read_observe(m)};
}

TemplateArgs read_template_args(const Matches& m) { return {read_json_session_args(m), m.text("template_id")}; }

ProcessingArgs read_processing_args(const Matches& m) {
  ProcessingArgs a;
  a.session = read_session_args(m);
  a.resource_id = m.text("resource_id");
  a.canvas = read_canvas_args(m);
  a.binding = m.opt_text("binding");
  a.quote_only = m.flag("quote_only");
  a.output_dir = m.opt_path("output_dir");
  a.idempotency_key = m.opt_text("idempotency_key");
  a.observe = read_observe(m);
  a.json = m.flag("json");
  return a;
}

LocalArgs read_local_args(const Matches& m) { return {read_session_args(m), read_canvas_args(m), read_observe(m)}; }

OutputArgs read_output_args(const Matches& m) {
  return {read_local_args(m), m.path("file"), m.path("output"), m.flag("overwrite"), m.flag("json")};
}

// Plain text is enough for the filter: the table limits it to kResizeFilters and defaults to
// lanczos3, so a value is there even when the option isn't typed.
ResizeArgs read_resize_args(const Matches& m) {
  return {read_output_args(m), m.number<std::uint32_t>("width"), m.number<std::uint32_t>("height"), m.text("filter")};
}

}  // namespace tandrel::cli
