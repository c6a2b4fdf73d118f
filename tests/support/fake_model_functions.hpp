// The platform's text functions on the fake platform: the prompt conversion function and the
// image prompt reverse function with its configuration. Their quotes and tasks are FakeGeneration's
// (construct it first): quote bodies are among its quote_bodies(), task bodies among its
// tool_runs() under the task path, and a task "tool-task-N" follows the tool plan, polled at
// /api/v1/generation/tasks/{id} (its text is the plan's `result`).
//
// Routes:
//   POST /api/v1/model-functions/prompt_beautify/quotes   a quote
//   POST /api/v1/model-functions/prompt_beautify/tasks    a task, answered as the task itself
//   GET  /api/v1/image-prompt-reverse/config              the document of set_reverse_config()
//   POST /api/v1/image-prompt-reverse/quotes              a quote
//   POST /api/v1/image-prompt-reverse/tasks               a task, answered as the task itself
#pragma once

#include <mutex>

#include <nlohmann/json.hpp>

#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"

namespace tandrel::test {

class FakeModelFunctions {
 public:
  static constexpr const char* kBeautifyTasks = "/api/v1/model-functions/prompt_beautify/tasks";
  static constexpr const char* kReverseTasks = "/api/v1/image-prompt-reverse/tasks";

  FakeModelFunctions(FakeServer& server, FakeGeneration& generation);
  FakeModelFunctions(const FakeModelFunctions&) = delete;
  FakeModelFunctions& operator=(const FakeModelFunctions&) = delete;

  // Default: {enabled: true, configured: true}.
  void set_reverse_config(nlohmann::json data);

 private:
  mutable std::mutex mu_;
  nlohmann::json reverse_config_ = {{"enabled", true}, {"configured", true}};
};

}  // namespace tandrel::test
