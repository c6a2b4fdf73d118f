// The one request that creates a quoted task, for the commands that build their task bodies
// themselves: sent exactly once, its lost answer answered with the way to find the task by its
// key, and the new task ID on standard error before anything else can fail.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {

// When an answer without a text `id` is refused. The canvas receipt refuses it too, naming the
// persisted operation, so a command whose receipt hears of the answer first tells the user how to
// recover through the canvas operation.
enum class MissingIdRefusal {
  none,            // not here: the task's observation names the missing ID
  before_receipt,  // before the receipt is touched
  after_receipt,   // once the receipt has had its say
};

struct TaskSubmission {
  std::string_view label;      // the task request's label in transport messages
  std::string_view id_notice;  // standard error before the ID ("Toolbox task ID: ")
  MissingIdRefusal refusal = MissingIdRefusal::none;
  std::string_view missing_id;  // the refusal's message
};

// Posts `body` to the generation task endpoint and returns the task answer; the ID is printed
// before it is recorded in the canvas operation's receipt, so a failing receipt write never hides
// a task that was paid for.
Result<nlohmann::json> submit_quoted_task(const platform::ApiClient& client, const nlohmann::json& body,
                                          std::string_view key,
                                          const std::optional<delivery::PersistedOperation>& operation,
                                          const TaskSubmission& words);

}  // namespace tandrel::generation
