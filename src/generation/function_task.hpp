// Tasks of the platform's server-managed published functions that work on owned image resources
// (strong cutout, relighting): a quote for a request that names the function, then one task
// created with the quote's token, observed, delivered and reported. The function's own command
// checks its options and resolves its canvas target first; what differs between the functions is
// the request and the words of their messages.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/option_groups.hpp"
#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "output/command_output.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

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
