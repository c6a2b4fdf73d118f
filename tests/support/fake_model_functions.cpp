/*
 * Serves a configuration the test can replace, and hands the quote and task routes of two model
 * functions to FakeGeneration, which keeps their tokens, request bodies and tasks.
 */
#include "support/fake_model_functions.hpp"

namespace tandrel::test {

FakeModelFunctions::FakeModelFunctions(FakeServer& server, FakeGeneration& generation) {
  server.on("GET", "/api/v1/image-prompt-reverse/config", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return Reply::ok(reverse_config_.dump());
  });
  generation.serve_quote_route("/api/v1/model-functions/prompt_beautify/quotes");
  // With `nested` false the answer is the task itself, without a {task: ...} wrapper.
  generation.serve_tool_task_route(kBeautifyTasks, false);
  generation.serve_quote_route("/api/v1/image-prompt-reverse/quotes");
  generation.serve_tool_task_route(kReverseTasks, false);
}

void FakeModelFunctions::set_reverse_config(nlohmann::json data) {
  std::lock_guard lock(mu_);
  reverse_config_ = std::move(data);
}

}  // namespace tandrel::test
