// The server resource tool run that the image tools share: a tool runs on one image the user
// already owns; the run waits until that resource is usable, writes the canvas receipt before
// anything is paid, sends the one request that creates the tool's task, and carries that task to
// its downloaded and delivered result. The task of one of the platform's server-managed published
// functions that work on owned image resources (strong cutout, relighting) runs alike: a quote for
// a request that names the function, then one task created with the quote's token, observed,
// delivered and reported, once the function's own command has checked its options and resolved
// its canvas target; what differs between the functions is the request and the words of their
// messages. Beside them, the one image an animation starts a key frame from, named by a file
// or by a resource.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/option_groups.hpp"
#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/task_lifecycle.hpp"
#include "output/command_output.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

// The background-removal tool: `image remove-background`, the post-process chain of image
// generation and the frames of an animation all run it.
inline constexpr std::string_view kRemoveBackgroundTool = "image.remove_background_corvane";
inline constexpr std::string_view kRemoveBackgroundPath = "/api/v1/tools/image.remove_background_corvane/run";

// The checks a resource tool run makes before any request: a resource ID that is not blank
// ("--resource-id is required"), and no existing output without --overwrite.
Status check_resource_tool_options(const args::ResourceToolArgs& options);

// How an image tool's task is observed: the tool's wait, timing and output options, default names
// "image-...", and a download whenever --download or --output is given.
delivery::ObserveOptions image_observe_options(const args::ResourceToolArgs& options, std::string_view label);
// The canvas report waits for the attachment whenever the task was waited for.
delivery::WaitRule image_canvas_wait(const args::ResourceToolArgs& options);

// Runs the tool at `tool_path` on `options.resource_id`. `body` is the tool's request, with its
// `idempotencyKey` when it has one; `label` names the tool in the request's messages and in the
// output ("Remove-background"); `target` is the canvas to deliver into (none with --no-attach).
// The request is sent once; from then on every failure leaves the task ID on standard error.
Result<CommandOutput> run_resource_tool(const args::ResourceToolArgs& options, std::string_view tool_path,
                                        nlohmann::json body, std::string_view label,
                                        const std::optional<delivery::CanvasTarget>& target);

// The same with the API context the caller already holds (the checks run first here too).
Result<CommandOutput> run_resource_tool(const platform::ApiContext& context, const args::ResourceToolArgs& options,
                                        std::string_view tool_path, nlohmann::json body, std::string_view label,
                                        const std::optional<delivery::CanvasTarget>& target);

// The URL an animation request carries for one key frame, named by a local file (uploaded, or an
// identical earlier upload reused) or by a resource (read until usable); exactly one of the two.
Result<std::string> resolve_frame_reference(const platform::ApiClient& client,
                                            const std::optional<std::filesystem::path>& file,
                                            const std::optional<std::string>& resource,
                                            std::chrono::milliseconds poll_interval, std::chrono::milliseconds timeout);

// The quote body of a function request: schema, functionId, operation "image.generate", a plain
// composition, no model inputs, and the image resources it works on.
nlohmann::json function_quote_body(std::string_view function_id, const std::vector<std::string>& resource_ids);

// The task body made from a quote body: its media references moved into `context`, the quote
// token and the key added, and `projectId` when one was given.
nlohmann::json function_task_body(nlohmann::json quote_body, std::string_view quote_token, std::string_view key,
                                  const std::optional<std::string>& project_id);

// The words a function's run uses.
struct FunctionTaskWords {
  std::string_view function_id;    // for the public view of its task
  std::string_view quote_label;    // the quote request's label
  std::string_view no_token;       // the message for a quote without a token
  std::string_view task_label;     // the task request's label
  std::string_view task_notice;    // standard error after it, followed by the task ID
  std::string_view observe_label;  // "{label} did not return task ID"
  // The plain output: the task ID and the saved file, when one was saved.
  std::function<std::string(const std::string& task_id, const std::optional<std::filesystem::path>& saved)> text;
};

struct FunctionTaskRun {
  const args::ResourceToolArgs& tool;
  bool quote_only = false;
  std::optional<std::string> idempotency_key;  // as typed; a new one when absent
  std::optional<std::string> project_id;       // as typed, sent with the task
};

// Quotes `quote_body` and, unless quote-only (which prints the public quote and ends), creates the
// task once, observes it, reports its canvas delivery into `target` and returns the result:
// {task (public view), taskId, path, idempotencyKey, canvas} with --json, else the words' text.
Result<CommandOutput> run_function_task(const platform::ApiContext& context, const FunctionTaskRun& run,
                                        const FunctionTaskWords& words, nlohmann::json quote_body,
                                        const std::optional<delivery::CanvasTarget>& target);

}  // namespace tandrel::generation
