/*
 * Checks the options of a strong cutout, resolves its canvas target and leaves the quote, payment,
 * observation and delivery to the shared function task run. Blank values and an existing output
 * are refused before the API context is opened.
 */
#include "generation/strong_cutout.hpp"

#include <filesystem>
#include <system_error>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "delivery/canvas_delivery.hpp"
#include "generation/resource_tool.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

namespace fs = std::filesystem;

namespace {

std::string cutout_text(const std::string& task_id, const std::optional<fs::path>& saved) {
  // Without a saved file the text claims no success, since the task may still be running.
  if (!saved) return "Strong-cutout task: " + task_id + "\n";
  return "Strong-cutout succeeded. Task: " + task_id + "\nSaved to: " + saved->string() + "\n";
}

// Most members are string views and own nothing; the literals they point at last for the whole
// program.
const FunctionTaskWords kWords{
    .function_id = "image_strong_cutout",
    .quote_label = "strong-cutout quote",
    .no_token = "strong-cutout quote does not contain quoteToken",
    .task_label = "strong-cutout submit",
    .task_notice = "Strong-cutout task ID: ",
    .observe_label = "Strong-cutout",
    .text = cutout_text,
};

}  // namespace

Result<CommandOutput> run_strong_cutout(const args::image::StrongCutoutArgs& args) {
  const args::ResourceToolArgs& tool = args.tool;
  // The trimmed ID goes into the quote body, while the project ID and key below are only tested
  // for blanks and travel as typed.
  const std::string resource_id = ascii_trimmed(tool.resource_id);
  if (resource_id.empty()) return Error("--resource-id cannot be empty");
  if (tool.task_output.output && !tool.task_output.overwrite && entry_exists(*tool.task_output.output)) {
    return Error("output already exists; choose a new path or explicitly use --overwrite");
  }
  const std::optional<std::string>& project_id = args.canvas.project_id;
  if (project_id && ascii_trimmed(*project_id).empty()) return Error("--project-id cannot be empty");
  if (args.idempotency_key && ascii_trimmed(*args.idempotency_key).empty()) {
    return Error("--idempotency-key cannot be empty");
  }

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(tool.session));
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_generation_target(args.canvas, context, "image.generate", args.quote_only));
  // Holds `tool` by reference, so `args` must outlive the run. The function ID in the quote body
  // has to match kWords.function_id, which selects the public view of the same task.
  const FunctionTaskRun run{tool, args.quote_only, args.idempotency_key, project_id};
  return run_function_task(context, run, kWords, function_quote_body("image_strong_cutout", {resource_id}), target);
}

}  // namespace tandrel::generation
