/*
 * Posts a task body, unwraps the answer and returns the task once its ID has been printed and
 * recorded. Each step depends on the one before it: a failed send gets recovery advice, a refused
 * envelope stops the run, and `words.refusal` decides on which side of the receipt a missing ID is
 * rejected.
 */
#include "generation/task_submission.hpp"

#include <string>

#include "common/json_member.hpp"
#include "delivery/generation_task.hpp"
#include "output/notice.hpp"

namespace tandrel::generation {

Result<nlohmann::json> submit_quoted_task(const platform::ApiClient& client, const nlohmann::json& body,
                                          std::string_view key,
                                          const std::optional<delivery::PersistedOperation>& operation,
                                          const TaskSubmission& words) {
  // The transport never repeats a request that creates something, and neither does this.
  auto answer = platform::send_api_request(client, platform::HttpMethod::Post, "/api/v1/generation/tasks", body);
  if (!answer) return delivery::with_lost_answer_advice(std::move(answer).error(), words.label, key, operation);
  TRY_ASSIGN(nlohmann::json task, platform::unwrap_api_envelope(*answer, words.label));
  const std::string* id = json_string_member(task, "id");
  if (id == nullptr && words.refusal == MissingIdRefusal::before_receipt) return Error(std::string(words.missing_id));
  if (id != nullptr) print_notice(std::string(words.id_notice) + *id + "\n");
  TRY(delivery::record_accepted_generation(operation, task));
  // With MissingIdRefusal::none, a task without an ID that the receipt accepts is returned
  // unchanged, so that caller must check for it.
  if (id == nullptr && words.refusal == MissingIdRefusal::after_receipt) return Error(std::string(words.missing_id));
  return task;
}

}  // namespace tandrel::generation
