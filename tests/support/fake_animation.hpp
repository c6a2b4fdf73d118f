// The animation side of the fake platform: media-processing tasks (sequence export), the image
// animation workflow, animation file groups, and the per-frame remove-background tool whose
// tasks dedupe by idempotency key as the platform's do. Every task it creates is polled at
// GET /api/v1/generation/tasks/{id} (an exact route per task, refining FakeGeneration's). Result
// files live on FakeGeneration's CDN; construct this after FakeGeneration.
//
// Routes:
//   POST /api/v1/media-processing/tasks                              a task "export-N"
//   POST /api/v1/comfyui/workflows/image_animation_quick_app/tasks   a task "anim-N"
//   POST /api/v1/tools/image.remove_background_corvane/run           {task: "cutout-N"}; the same
//                                                                    idempotencyKey, the same task
//   GET  /api/v1/resources/{root}/file-group                         one page of set_group()
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"

namespace tandrel::test {

class FakeAnimation {
 public:
  FakeAnimation(FakeServer& server, FakeGeneration& generation);
  FakeAnimation(const FakeAnimation&) = delete;
  FakeAnimation& operator=(const FakeAnimation&) = delete;

  // How tasks created from now on go: one status per poll, the last repeating. On success the
  // task lists `results` (CDN names of add_file) as result resources, or, with `group_root`, the
  // one root resource of an animation file group.
  struct Plan {
    std::vector<std::string> statuses = {"running", "succeeded"};
    std::vector<std::string> results;
    std::string group_root;
  };
  void plan_exports(Plan plan);
  void plan_workflows(Plan plan);
  // Cut-out tasks end with one result each: the n-th task created gets cutouts[(n-1) % size]
  // (PNG bytes), unless a plan with results is set.
  void set_cutouts(std::vector<std::string> pngs);
  void plan_cutouts(Plan plan);
  // The first poll of the n-th cut-out task created (from 1) answers HTTP 500.
  void fail_cutout_poll_once(std::size_t n);
  // The n-th cut-out task created ends "failed" instead.
  void fail_cutout_task(std::size_t n);
  // The answer to the n-th cut-out POST (from 1, repeats included) is cut short after the task
  // was made, as a connection lost on the way back would leave it.
  void cut_cutout_answer(std::size_t n);

  // Serves bytes on the CDN (FakeGeneration's) as an available image resource `name`.
  void add_file(const std::string& name, std::string bytes, std::string mime_type);
  // The file group of `root`: its manifest and its resources, answered as one page.
  void set_group(const std::string& root, nlohmann::json manifest, nlohmann::json resources);

  std::vector<nlohmann::json> export_bodies() const;
  std::vector<nlohmann::json> workflow_bodies() const;  // every POST, repeats included
  std::size_t workflow_tasks() const;                   // distinct tasks created
  std::vector<nlohmann::json> cutout_bodies() const;    // every POST, repeats included
  std::size_t cutout_tasks() const;                     // distinct tasks created

 private:
  struct Task {
    nlohmann::json answer;
    Plan plan;
    std::size_t polls = 0;
    bool fail_first_poll = false;
  };
  // Called under the lock; returns the new task's answer and installs its poll route.
  nlohmann::json create_task(const std::string& id, Plan plan,
                             std::vector<std::pair<std::string, std::string>>& routes);
  void install_poll_routes(const std::vector<std::pair<std::string, std::string>>& routes);
  Reply poll(const std::string& id);

  FakeServer& server_;
  FakeGeneration& generation_;
  mutable std::mutex mu_;
  Plan export_plan_;
  Plan workflow_plan_;
  std::optional<Plan> cutout_plan_;
  std::vector<std::string> cutouts_;
  std::set<std::size_t> failing_cutout_polls_;
  std::set<std::size_t> failing_cutout_tasks_;
  std::set<std::size_t> cut_cutout_answers_;
  std::map<std::string, std::string> mime_types_;  // CDN name -> MIME type
  std::map<std::string, std::pair<nlohmann::json, nlohmann::json>> groups_;
  std::vector<nlohmann::json> export_bodies_;
  std::vector<nlohmann::json> workflow_bodies_;
  std::vector<nlohmann::json> cutout_bodies_;
  std::map<std::string, std::string> cutouts_by_key_;
  std::map<std::string, Task> tasks_;
  std::size_t next_cutout_ = 0;
  std::size_t next_workflow_ = 0;
  std::map<std::string, std::string> workflows_by_key_;
};

}  // namespace tandrel::test
