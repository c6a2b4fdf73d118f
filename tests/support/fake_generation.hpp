// The generation side of the fake platform: the account's function directory, quotes with tokens,
// generation tasks and server tool runs that move through scripted statuses, result files on a
// fake CDN, and the image resources that references and results name (uploads included). State is
// kept here under a mutex and installed as routes on a FakeServer; construct it after FakeAccounts
// and FakeCanvas, whose resource route its exact resource routes refine.
//
// Routes:
//   GET  /api/v1/functions                      the directory set with publish() / set_functions()
//   POST /api/v1/generation/quotes              {quoteToken "quote-N"} + the members of set_quote()
//   POST /api/v1/generation/tasks               needs a known quoteToken; the same idempotencyKey
//                                               gives the same task; answers {id "task-N", queued}
//   GET  /api/v1/generation/tasks/{id}          the next status of the task's plan (the last
//                                               repeats); resultResources once it succeeded
//   POST /api/v1/tools/{tool}/run               a tool task "tool-task-N" from the tool plan,
//                                               answered as {task: ...}; polled like a task
//   POST (serve_quote_route, serve_tool_task_route) the quote and task routes of other tools
//   GET  /api/v1/resources/{id}                 resources of add_resource(), uploads and results
//   GET  /api/v1/resources?...sha256=H...       the reuse query over uploads
//   POST /api/v1/resources/upload               multipart upload: a new available image resource
//   GET  /cdn/{name}                            the bytes of add_cdn_file() (no envelope)
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace tandrel::test {

// The JSON body of a request, or null when it is not JSON.
nlohmann::json request_json(const RecordedRequest& r);
// The status a plan of statuses answers at poll number `polls` (from 0): the last one repeats, an
// empty plan answers "queued".
std::string planned_status(const std::vector<std::string>& statuses, std::size_t polls);
// "succeeded" or "completed", in any letter case.
bool is_success_status(const std::string& status);

class FakeGeneration {
 public:
  explicit FakeGeneration(FakeServer& server);
  FakeGeneration(const FakeGeneration&) = delete;
  FakeGeneration& operator=(const FakeGeneration&) = delete;

  // How a created task (or tool task) goes on: one status per poll, the last repeating, in any
  // letter case the test likes; `results` name CDN files listed as its resultResources once the
  // status is a success ("succeeded" or "completed" in any case), and a `result` that is not null
  // becomes the task's `result` member then (where text tasks keep their text).
  struct TaskPlan {
    std::vector<std::string> statuses = {"queued", "running", "succeeded"};
    std::vector<std::string> results;
    nlohmann::json billing = {{"status", "charged"}, {"creditsReturned", false}};
    nlohmann::json result = nullptr;
  };

  // ---- function directory
  // Adds a generation function whose ID is `function_id` (by default `operation`) and whose
  // operation is `operation`, with one binding "<model>-binding" per model; each binding publishes
  // the endpoint keys image generation looks up, with schemas that allow everything.
  void publish(const std::string& operation, const std::vector<std::string>& model_ids,
               const std::string& function_id = "");
  // Replaces the whole directory (the `data` of the answer).
  void set_functions(nlohmann::json directory);

  // ---- quotes and tasks
  // The members answered beside the token (default: saleCredits, currency, expiresAt, chargeMode,
  // configRevision).
  void set_quote(nlohmann::json members);
  // For tasks created from now on.
  void plan_tasks(TaskPlan plan);
  // For tool runs from now on.
  void plan_tool_runs(TaskPlan plan);
  std::vector<nlohmann::json> quote_bodies() const;
  std::vector<nlohmann::json> task_bodies() const;  // every task POST, in order
  std::size_t created_tasks() const;                // distinct generation tasks made
  // Every tool-run POST as (tool, body), in order.
  std::vector<std::pair<std::string, nlohmann::json>> tool_runs() const;
  std::size_t polls(const std::string& task_id) const;

  // ---- image tools with endpoints of their own (outpaint, repaint)
  // POST `path` answers a quote as the generation quote route does (its bodies in quote_bodies()).
  void serve_quote_route(const std::string& path);
  // POST `path` creates a tool task from the tool plan when the body carries a known quoteToken,
  // answered as {task: ...} when `nested`, else as the task itself; every POST is among
  // tool_runs() under `path`.
  void serve_tool_task_route(const std::string& path, bool nested);

  // ---- CDN and resources
  // Serves `bytes` at /cdn/<name> and returns the file's URL.
  std::string add_cdn_file(const std::string& name, std::string bytes, std::string content_type);
  // The next download of /cdn/<name> answers `status` with no body (once).
  void fail_cdn_once(const std::string& name, int status);
  // A resource record answered at /api/v1/resources/<id> (`id` must be set).
  void add_resource(nlohmann::json record);
  // The IDs of the uploaded resources, in upload order (their bytes are served on the CDN).
  std::vector<std::string> uploads() const;

 private:
  struct Task {
    nlohmann::json answer;  // as created
    TaskPlan plan;
    std::size_t polls = 0;
  };
  struct CdnFile {
    std::string bytes;
    std::string content_type;
    std::vector<int> failures;
  };

  void serve_resource(const nlohmann::json& record);  // caller holds no lock of ours
  // Under the lock: a new tool task "tool-task-N" recorded as (name, body).
  nlohmann::json create_tool_task(const std::string& name, const nlohmann::json& body);
  nlohmann::json result_resources(const std::string& task_id, const TaskPlan& plan);
  Reply poll(const std::string& task_id);

  FakeServer& server_;
  mutable std::mutex mu_;
  nlohmann::json functions_ = nlohmann::json::array();
  nlohmann::json quote_members_;
  TaskPlan task_plan_;
  TaskPlan tool_plan_;
  std::set<std::string> tokens_;
  std::vector<nlohmann::json> quote_bodies_;
  std::vector<nlohmann::json> task_bodies_;
  std::vector<std::pair<std::string, nlohmann::json>> tool_runs_;
  std::map<std::string, std::string> tasks_by_key_;
  std::map<std::string, Task> tasks_;
  std::map<std::string, CdnFile> cdn_;
  std::map<std::string, nlohmann::json> resources_;
  std::vector<std::pair<std::string, std::string>> uploads_;  // (sha256, resource ID)
  int next_task_ = 0;
  int next_tool_task_ = 0;
};

}  // namespace tandrel::test
