/*
 * Carries out three commands that end in a text. Arguments are checked locally first; then the
 * platform context is opened, the canvas target is resolved, and the work is quoted and submitted.
 * run_text_generate builds a generation request of its own, while run_text_beautify and
 * run_reverse_prompt fill a TextFunctionRun and hand over to run_text_function, which takes its
 * paths and wording from a TextFunction. When a command waits, the text is pulled out of the
 * finished task and saved before the canvas report is requested, so an error from that report
 * leaves the saved text in place.
 */
#include "generation/text_commands.hpp"

#include <cerrno>
#include <system_error>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/os_error.hpp"
#include "common/staged_file.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/task_lifecycle.hpp"
#include "generation/function_catalog.hpp"
#include "output/notice.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTextOperation = "text.generate";
// Applied twice in run_text_generate: to the typed references before the platform is reached, and
// again when they are resolved.
constexpr std::size_t kTextReferenceLimit = 4;
// Counted in code points after trimming. The error message in run_text_beautify spells out the
// same 12000, so both have to change together.
constexpr std::size_t kBeautifyInputLimit = 12000;
constexpr std::string_view kOutputExists = "output already exists; choose a new path or use --overwrite";

// An empty text counts as blank too, so callers need no separate test for it.
bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// "output/{stem}-{uuid}.txt" with --download, else nothing.
std::optional<fs::path> text_file_path(const std::optional<fs::path>& output, bool download, std::string_view stem) {
  // An explicit path wins over --download. The uuid is new on each call, so a command calls this
  // once and keeps the result; a second call would give the write a different path from the one
  // checked for existence.
  if (output) return output;
  if (!download) return std::nullopt;
  return fs::path("output") / (std::string(stem) + "-" + uuid_v4() + ".txt");
}

// Text on standard output with a newline; the saved file, when there is one, on standard error.
CommandOutput text_result(const std::string& text, const std::optional<fs::path>& saved) {
  // The notice stays off standard output so that a pipe receives just the text. The trailing
  // newline belongs to the printed copy; the saved file goes without it.
  if (saved) print_notice("Saved to: " + saved->string() + "\n");
  return text_output(text + "\n");
}

json path_or_null(const std::optional<fs::path>& path) { return path ? json(path->string()) : json(nullptr); }

// The words of one of the platform's text functions.
struct TextFunction {
  std::string_view function;     // the canvas model function it is delivered as
  std::string_view quote_path;   // POST
  std::string_view quote_label;  // the quote request's label
  std::string_view task_path;    // POST
  std::string_view task_label;   // the task request's label
  std::string_view name;         // "Prompt conversion", leads the notices and the created line
  std::string_view no_id;        // the message for a task answer without a string ID
};

// The command passes .function to resolve_model_function_target and run_text_function reads the
// other fields, so both must be given the same constant.
constexpr TextFunction kBeautify{
    .function = "prompt_beautify",
    .quote_path = "/api/v1/model-functions/prompt_beautify/quotes",
    .quote_label = "prompt conversion quote",
    .task_path = "/api/v1/model-functions/prompt_beautify/tasks",
    .task_label = "prompt conversion submit",
    .name = "Prompt conversion",
    .no_id = "prompt conversion task has no ID",
};

constexpr TextFunction kReversePrompt{
    .function = "image_prompt_reverse",
    .quote_path = "/api/v1/image-prompt-reverse/quotes",
    .quote_label = "image prompt reverse quote",
    .task_path = "/api/v1/image-prompt-reverse/tasks",
    .task_label = "image prompt reverse submit",
    .name = "Image prompt reverse",
    .no_id = "image prompt reverse task has no ID",
};

// Both callers initialise this by position, so the order of the fields matters: overwrite, wait
// and json are neighbouring bools, and swapping two of them would still compile. The canvas
// arguments are held by reference and must outlive the run.
struct TextFunctionRun {
  const args::CanvasArgs& canvas;
  bool quote_only = false;
  std::optional<std::string> idempotency_key;  // as typed; a new one when absent
  std::optional<fs::path> text_path;           // where the text goes; implies waiting
  bool overwrite = false;
  bool wait = false;
  bool json = false;
  args::Duration poll_interval;
  args::Duration timeout;
};

// The quote, then (unless quote-only) the one task request with its key before and its ID after
// on standard error, the wait, the text and the canvas report.
Result<CommandOutput> run_text_function(const platform::ApiContext& context, const TextFunction& words,
                                        const TextFunctionRun& run, json quote_body,
                                        const std::optional<delivery::CanvasTarget>& target) {
  const platform::ApiClient& client = context.client;
  // The request's project is the canvas target's, else the one typed (even with --no-attach).
  if (target) {
    // Set before the quote is requested. The task request reuses this body, so the quote and the
    // task name the same project.
    quote_body["projectId"] = target->project_id;
  } else if (run.canvas.project_id) {
    quote_body["projectId"] = *run.canvas.project_id;
  }
  // A typed key is used untrimmed; the callers have already refused a blank one. The same value
  // goes into the task body, the persisted operation and the JSON answer.
  const std::string key = run.idempotency_key ? *run.idempotency_key : delivery::new_idempotency_key();
  const std::string name(words.name);
  // The text exists only once the task has finished, so a path to save it to forces the wait even
  // without --wait.
  const bool waited = run.text_path.has_value() || run.wait;
  // Declared outside the callback because the callback fills it and the canvas report reads it
  // afterwards.
  std::optional<delivery::PersistedOperation> operation;
  const delivery::QuoteStep quote{.path = std::string(words.quote_path),
                                  .label = std::string(words.quote_label),
                                  .missing_token = "quote has no quoteToken",
                                  .only = run.quote_only};
  // Turns the quote token into the task request. It moves quote_body out and captures the locals
  // by reference, so it can be used once, after the quote has been requested, and only while this
  // function is running.
  const delivery::PayForQuote pay = [&](std::string token) -> Result<delivery::QuotedRequest> {
    json body = std::move(quote_body);
    body["quoteToken"] = std::move(token);
    body["idempotencyKey"] = key;
    // Persisting comes before the request is handed back for sending. If it fails, the error
    // leaves the callback and no task request is built.
    TRY_ASSIGN(operation, delivery::persist_keyed_operation(target, key));
    delivery::add_canvas_delivery_member(body, operation);
    // The result is text, written by the command itself.
    return delivery::QuotedRequest{
        .task = {.request = {.path = std::string(words.task_path),
                             .label = std::string(words.task_label),
                             .key = key,
                             .operation = operation},
                 .words = {.notice = {name + " task ID: ", ""},
                           .missing = delivery::MissingId::after_receipt,
                           .missing_message = std::string(words.no_id)},
                 .observe = delivery::wait_only(run.poll_interval.to_chrono(), run.timeout.to_chrono(), waited,
                                                std::string(words.task_label))},
        .body = std::move(body)};
  };
  TRY_ASSIGN(delivery::QuotedTask quoted, delivery::run_quoted_task(client, quote, quote_body, pay));
  // Without a task there is just the quote to show, so neither the text nor the canvas steps below
  // apply.
  if (!quoted.task) return json_output(std::move(quoted.quote));
  // A reference to a member of its own, so it stays valid when the task JSON beside it is moved
  // into the output.
  const std::string& id = quoted.task->id;
  json& task = quoted.task->task;

  std::optional<std::string> text;
  if (waited) {
    // The task has already been created at this point, so a missing text is reported with the task
    // ID, which lets the user look the task up.
    text = extract_task_text(task);
    if (!text) return Error("completed task " + id + " has no text result; inspect tasks get");
    if (run.text_path) TRY(write_text_output(*run.text_path, *text, run.overwrite));
  }
  // The same two durations as in the task's own wait, here in milliseconds.
  const delivery::WaitRule rule{waited, run.poll_interval.to_millis(), run.timeout.to_millis()};
  TRY_ASSIGN(std::optional<json> canvas, delivery::report_canvas_delivery(client, operation, rule));

  // In JSON mode the saved path is a member of the object and no notice is printed. text is null
  // when the command did not wait.
  if (run.json) {
    return json_output(json{{"task", std::move(task)},
                            {"taskId", id},
                            {"text", text ? json(*text) : json(nullptr)},
                            {"path", path_or_null(run.text_path)},
                            {"idempotencyKey", key},
                            {"canvas", canvas ? std::move(*canvas) : json(nullptr)}});
  }
  if (text) return text_result(*text, run.text_path);
  return text_output(name + " task created: " + id + "\n");
}

}  // namespace

// Tries the places in order and returns a copy, so the caller may move the task away afterwards.
// With {"result": {"output": {"text": "hi"}}} the first row finds an object, the next four find no
// member, and the sixth row yields "hi".
std::optional<std::string> extract_task_text(const json& task) {
  static constexpr std::string_view kPlaces[][3] = {
      {"result"},
      {"result", "text"},
      {"result", "content"},
      {"result", "outputText"},
      {"result", "output_text"},
      {"result", "output", "text"},
      {"result", "output", "content"},
      {"result", "output"},
  };
  for (const auto& place : kPlaces) {
    const json* at = &task;
    for (std::string_view name : place) {
      // Rows shorter than three names are padded with empty views, which end the walk. A missing
      // member ends it as well and leaves a null pointer for the test below.
      if (name.empty() || at == nullptr) break;
      at = json_member(*at, name);
    }
    // A blank string does not stop the search: with result.text "  " and result.content "ok" the
    // answer is "ok".
    if (at != nullptr && at->is_string() && !is_blank(at->get_ref<const std::string&>())) {
      return at->get<std::string>();
    }
  }
  return std::nullopt;
}

Status write_text_output(const fs::path& path, std::string_view text, bool overwrite) {
  const std::string shown = path.string();
  // A bare file name such as "a.txt" has an empty parent, for which there is no directory to
  // create.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Error("create directory " + parent.string() + ": " + os_error_text(ec.value()));
  }
  Result<StagedFile> file = StagedFile::create(path, TempName::of_kind(".tandrel-", ".tmp"));
  if (!file) return std::move(file).error().context("open " + shown);
  if (Status written = file->write(text); !written) return std::move(written).error().context("write " + shown);
  // The commit has three outcomes: an error, true for a placed file, and false when create_new
  // found the name taken. The last is not an error in itself, so it is turned into one below with
  // the system's text for EEXIST.
  Result<bool> placed = file->commit(overwrite ? Commit::overwrite : Commit::create_new);
  if (!placed) return std::move(placed).error().context("write " + shown);
  if (!*placed) return Error("open " + shown + ": " + os_error_text(EEXIST));
  return ok_status();
}

Result<CommandOutput> run_text_generate(const args::text::TextArgs& args,
                                        std::vector<delivery::ReferenceInput> references) {
  const args::GenerationArgs& g = args.generation;
  // The trimmed copies are what the request carries, so white space around the model or prompt is
  // not sent.
  const std::string model(trim_unicode_space(g.model));
  const std::string prompt(trim_unicode_space(g.prompt));
  if (model.empty() || prompt.empty()) return Error("--model and --prompt are required");
  const std::optional<fs::path> path = text_file_path(g.task_output.output, g.task_output.download, "text");
  // An early refusal, before anything is quoted. A file that appears later is caught by
  // write_text_output, which commits with create_new unless --overwrite was given.
  if (path && !g.task_output.overwrite && entry_exists(*path)) return Error("output already exists: " + path->string());
  // What the references would be refused for is refused before the platform is reached.
  TRY(delivery::check_reference_inputs(references, kTextReferenceLimit));

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(g.session));
  const platform::ApiClient& client = context.client;
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_generation_target(g.canvas, context, kTextOperation, g.quote_only));
  TRY_ASSIGN(BindingChoice choice, choose_function_binding(client, kTextOperation, model, g.function, g.binding));
  TRY_ASSIGN(std::vector<json> resolved,
             delivery::resolve_references(client, kTextReferenceLimit, false, references,
                                          g.task_output.poll_interval.to_millis(), g.task_output.timeout.to_millis()));
  // Done before the generation task is run, which receives this operation; the canvas report at
  // the end uses the same one.
  TRY_ASSIGN(std::optional<delivery::PersistedOperation> operation,
             delivery::persist_task_operation(target, g.idempotency_key));

  delivery::GenerationRequest request;
  request.media_references = delivery::strip_reference_dimensions(std::move(resolved));
  request.composition = json{{"kind", "plain"}};
  // Text generation passes no model options, but the member is set to an empty object and not left
  // null.
  request.model_inputs = json::object();
  request.model_id = model;
  request.operation = std::string(kTextOperation);
  request.prompt = prompt;
  request.binding = binding_stamp(choice);
  request.idempotency_key = g.idempotency_key;
  const bool waited = path.has_value() || g.task_output.wait;
  // The result is text, written by the command itself.
  const delivery::ObserveOptions observe = delivery::wait_only(
      g.task_output.poll_interval.to_chrono(), g.task_output.timeout.to_chrono(), waited, "create text task");
  TRY_ASSIGN(delivery::QuotedTask run,
             delivery::run_generation_task(client, std::move(request), "create text task",
                                           g.quote_only ? delivery::QuoteOnly::yes : delivery::QuoteOnly::no, operation,
                                           observe));
  // A run without a task carries the quote alone, which is printed as the whole answer.
  if (!run.task) return json_output(std::move(run.quote));
  const std::string& id = run.task->id;
  json& task = run.task->task;

  std::optional<std::string> text;
  // Without a wait the task may be unfinished, so its text is not looked for and the command ends
  // by printing the ID.
  if (waited) {
    text = extract_task_text(task);
    if (!text) return Error("completed text task " + id + " contains no text result; inspect tasks get");
    if (path) TRY(write_text_output(*path, *text, g.task_output.overwrite));
  }
  const delivery::WaitRule rule{waited, g.task_output.poll_interval.to_millis(), g.task_output.timeout.to_millis()};
  TRY_ASSIGN(std::optional<json> canvas, delivery::report_canvas_delivery(client, operation, rule));

  // Unlike the answer of run_text_function, this one includes the quote and leaves out the
  // idempotency key.
  if (g.task_output.json) {
    return json_output(json{{"task", std::move(task)},
                            {"taskId", id},
                            {"quote", std::move(run.quote)},
                            {"text", text ? json(*text) : json(nullptr)},
                            {"path", path_or_null(path)},
                            {"canvas", canvas ? std::move(*canvas) : json(nullptr)}});
  }
  if (text) return text_result(*text, path);
  return text_output("Text generation task created: " + id + "\n");
}

Result<CommandOutput> run_text_beautify(const args::text::BeautifyArgs& args) {
  const std::string input(trim_unicode_space(args.input));
  // Counts characters, not bytes: "né" is three bytes in UTF-8 but counts as two. Because the
  // input is trimmed first, one made of white space counts as zero and is refused.
  const std::size_t characters = count_code_points(input);
  if (characters < 1 || characters > kBeautifyInputLimit) return Error("--input must contain 1 to 12000 characters");
  // An absent key is fine, since run_text_function then makes one; a key typed as blank is an
  // error.
  if (args.idempotency_key && is_blank(*args.idempotency_key)) return Error("--idempotency-key cannot be empty");
  if (args.output && !args.overwrite && entry_exists(*args.output)) return Error(std::string(kOutputExists));

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.session));
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_model_function_target(args.canvas, context, kBeautify.function, args.quote_only));
  // Positional, in the field order of TextFunctionRun. There is no --download here, so the typed
  // output is the only possible path.
  const TextFunctionRun run{
      args.canvas,       args.quote_only, args.idempotency_key,       args.output,         args.overwrite,
      args.observe.wait, args.json,       args.observe.poll_interval, args.observe.timeout};
  return run_text_function(context, kBeautify, run, json{{"input", input}, {"generationType", args.generation_type}},
                           target);
}

Result<CommandOutput> run_reverse_prompt(const args::image::ReversePromptArgs& args) {
  const args::ResourceToolArgs& tool = args.tool;
  const std::string resource_id = ascii_trimmed(tool.resource_id);
  if (resource_id.empty()) return Error("--resource-id cannot be empty");
  if (args.canvas.project_id && is_blank(*args.canvas.project_id)) return Error("--project-id cannot be empty");
  if (args.idempotency_key && is_blank(*args.idempotency_key)) return Error("--idempotency-key cannot be empty");
  // Worked out once and reused for the check below and the later write, because the generated name
  // is random.
  const std::optional<fs::path> path =
      text_file_path(tool.task_output.output, tool.task_output.download, "reverse-prompt");
  if (path && !tool.task_output.overwrite && entry_exists(*path)) return Error(std::string(kOutputExists));

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(tool.session));
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_model_function_target(args.canvas, context, kReversePrompt.function, args.quote_only));
  // Asked before the quote, also in quote-only mode, so a disabled function is reported without
  // requesting a quote.
  TRY_ASSIGN(json config,
             platform::request_api_data(context.client, platform::HttpMethod::Get,
                                        "/api/v1/image-prompt-reverse/config", "image prompt reverse config"));
  const json* enabled = json_member(config, "enabled");
  const json* configured = json_member(config, "configured");
  // Both members must be the JSON value true. A missing member, null, the number 1 or the string
  // "true" is refused.
  if (enabled == nullptr || *enabled != true || configured == nullptr || *configured != true) {
    return Error("image prompt reverse is disabled or unconfigured");
  }
  const TextFunctionRun run{args.canvas,
                            args.quote_only,
                            args.idempotency_key,
                            path,
                            tool.task_output.overwrite,
                            tool.task_output.wait,
                            tool.task_output.json,
                            tool.task_output.poll_interval,
                            tool.task_output.timeout};
  return run_text_function(context, kReversePrompt, run, json{{"sourceResourceId", resource_id}}, target);
}

}  // namespace tandrel::generation
