/*
 * Answers the create calls for export, workflow and cut-out tasks and plays each task's scripted
 * life back through polls. A create handler records the body and makes or finds the task under
 * mu_, then releases the lock before it registers CDN files and poll routes with the other fakes.
 * A task takes a copy of the plan in force when it is made, so a plan has to be set before the
 * request it should shape. poll() then walks that copy by the task's own counter and lists result
 * resources once the status is a success.
 */
#include "support/fake_animation.hpp"

namespace tandrel::test {

using json = nlohmann::json;

FakeAnimation::FakeAnimation(FakeServer& server, FakeGeneration& generation)
    : server_(server), generation_(generation) {
  server.on("POST", "/api/v1/media-processing/tasks", [this](const RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> routes;
    json answer;
    {
      std::lock_guard lock(mu_);
      export_bodies_.push_back(request_json(r));
      answer = create_task("export-" + std::to_string(export_bodies_.size()), export_plan_, routes);
    }
    install_poll_routes(routes);
    return Reply::ok(answer.dump());
  });
  server.on("POST", "/api/v1/comfyui/workflows/image_animation_quick_app/tasks", [this](const RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> routes;
    json answer;
    {
      std::lock_guard lock(mu_);
      const json body = request_json(r);
      workflow_bodies_.push_back(body);
      const std::string key = body.is_object() ? body.value("idempotencyKey", "") : "";
      if (auto known = workflows_by_key_.find(key); !key.empty() && known != workflows_by_key_.end()) {
        // A repeated key gets the stored creation answer, so its status reads "queued" however far
        // the task has been polled.
        return Reply::ok(tasks_.at(known->second).answer.dump());
      }
      const std::string id = "anim-" + std::to_string(++next_workflow_);
      answer = create_task(id, workflow_plan_, routes);
      if (!key.empty()) workflows_by_key_[key] = id;
    }
    install_poll_routes(routes);
    return Reply::ok(answer.dump());
  });
  server.on("POST", "/api/v1/tools/image.remove_background_corvane/run", [this](const RecordedRequest& r) {
    const json body = request_json(r);
    std::vector<std::pair<std::string, std::string>> routes;
    std::vector<std::pair<std::string, std::string>> files;
    json answer;
    bool cut = false;
    {
      std::lock_guard lock(mu_);
      cutout_bodies_.push_back(body);
      // Counts POSTs, repeats included, while the two failure sets below go by tasks created. If
      // POSTs 1 and 2 share a key, cutting answer 2 hits the repeat, and task 2 is made by the
      // next new key.
      cut = cut_cutout_answers_.erase(cutout_bodies_.size()) > 0;
      const std::string key = body.is_object() ? body.value("idempotencyKey", "") : "";
      if (auto known = cutouts_by_key_.find(key); !key.empty() && known != cutouts_by_key_.end()) {
        answer = tasks_.at(known->second).answer;
      } else {
        const std::size_t n = ++next_cutout_;
        const std::string id = "cutout-" + std::to_string(n);
        Plan plan = cutout_plan_ ? *cutout_plan_ : Plan{};
        // Images are dealt in turn only while no plan has been set: with two of them, task 3 takes
        // index (3 - 1) % 2 = 0, the first again. The emptiness test also keeps the modulo from
        // dividing by zero.
        if (!cutout_plan_ && !cutouts_.empty()) {
          const std::string name = id + ".png";
          files.emplace_back(name, cutouts_[(n - 1) % cutouts_.size()]);
          mime_types_[name] = "image/png";
          plan.results = {name};
        }
        if (failing_cutout_tasks_.erase(n) > 0) plan.statuses = {"running", "failed"};
        answer = create_task(id, plan, routes);
        // Has to follow create_task(), which stores the entry with this flag off.
        tasks_.at(id).fail_first_poll = failing_cutout_polls_.erase(n) > 0;
        if (!key.empty()) cutouts_by_key_[key] = id;
      }
    }
    // Files and poll route are in place before the reply leaves, so a client that polls at once
    // finds both.
    for (auto& [name, bytes] : files) generation_.add_cdn_file(name, std::move(bytes), "image/png");
    install_poll_routes(routes);
    Reply reply = Reply::ok(json{{"task", answer}}.dump());
    // Half of the JSON text no longer parses, yet the task is stored: a retry with the same key
    // finds the same task.
    if (cut) reply.body.resize(reply.body.size() / 2);
    return reply;
  });
}

void FakeAnimation::plan_exports(Plan plan) {
  std::lock_guard lock(mu_);
  export_plan_ = std::move(plan);
}

void FakeAnimation::plan_workflows(Plan plan) {
  std::lock_guard lock(mu_);
  workflow_plan_ = std::move(plan);
}

void FakeAnimation::set_cutouts(std::vector<std::string> pngs) {
  std::lock_guard lock(mu_);
  cutouts_ = std::move(pngs);
}

void FakeAnimation::plan_cutouts(Plan plan) {
  std::lock_guard lock(mu_);
  cutout_plan_ = std::move(plan);
}

// The number waits in the set until a task with that count is made, so it has to be set before
// that POST.
void FakeAnimation::fail_cutout_poll_once(std::size_t n) {
  std::lock_guard lock(mu_);
  failing_cutout_polls_.insert(n);
}

void FakeAnimation::fail_cutout_task(std::size_t n) {
  std::lock_guard lock(mu_);
  failing_cutout_tasks_.insert(n);
}

void FakeAnimation::cut_cutout_answer(std::size_t n) {
  std::lock_guard lock(mu_);
  cut_cutout_answers_.insert(n);
}

void FakeAnimation::add_file(const std::string& name, std::string bytes, std::string mime_type) {
  const std::string url = generation_.add_cdn_file(name, std::move(bytes), mime_type);
  generation_.add_resource(
      {{"id", name}, {"type", "image"}, {"status", "available"}, {"mimeType", mime_type}, {"cdnUrl", url}});
  std::lock_guard lock(mu_);
  // Moved last, since the two calls above still read it.
  mime_types_[name] = std::move(mime_type);
}

void FakeAnimation::set_group(const std::string& root, json manifest, json resources) {
  {
    std::lock_guard lock(mu_);
    groups_[root] = {std::move(manifest), std::move(resources)};
  }
  // The group is stored first because the handler uses at(), which throws for an unknown root. It
  // reads the map on each request, so a later set_group() for the same root changes the answer.
  server_.on("GET", "/api/v1/resources/" + root + "/file-group", [this, root](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    const auto& [stored_manifest, stored_resources] = groups_.at(root);
    return Reply::ok(
        json{{"manifestVersion", 1}, {"manifest", stored_manifest}, {"resources", stored_resources}}.dump());
  });
}

std::vector<json> FakeAnimation::export_bodies() const {
  std::lock_guard lock(mu_);
  return export_bodies_;
}

std::vector<json> FakeAnimation::workflow_bodies() const {
  std::lock_guard lock(mu_);
  return workflow_bodies_;
}

std::vector<json> FakeAnimation::cutout_bodies() const {
  std::lock_guard lock(mu_);
  return cutout_bodies_;
}

std::size_t FakeAnimation::workflow_tasks() const {
  std::lock_guard lock(mu_);
  return next_workflow_;
}

std::size_t FakeAnimation::cutout_tasks() const {
  std::lock_guard lock(mu_);
  return next_cutout_;
}

// The caller holds mu_. The route is only appended to `routes`, for the caller to install once the
// lock is released.
json FakeAnimation::create_task(const std::string& id, Plan plan,
                                std::vector<std::pair<std::string, std::string>>& routes) {
  json answer = {{"id", id}, {"status", "queued"}};
  tasks_[id] = Task{answer, std::move(plan), 0, false};
  routes.emplace_back("GET", "/api/v1/generation/tasks/" + id);
  return answer;
}

void FakeAnimation::install_poll_routes(const std::vector<std::pair<std::string, std::string>>& routes) {
  for (const auto& [method, path] : routes) {
    // "/api/v1/generation/tasks/anim-2" gives "anim-2"; the handler keeps its own copy because
    // `routes` is local to the request.
    const std::string id = path.substr(path.rfind('/') + 1);
    server_.on(method, path, [this, id](const RecordedRequest&) { return poll(id); });
  }
}

Reply FakeAnimation::poll(const std::string& id) {
  std::lock_guard lock(mu_);
  Task& task = tasks_.at(id);
  // The failed poll returns before the counter moves, so no status is lost: the default plan then
  // answers 500, "running", "succeeded".
  if (task.fail_first_poll) {
    task.fail_first_poll = false;
    return Reply::fail(500, "INTERNAL", "task store unavailable");
  }
  const std::string status = planned_status(task.plan.statuses, task.polls++);
  // Edits a copy: the stored answer has to stay as created for requests that repeat a key.
  json answer = task.answer;
  answer["status"] = status;
  if (is_success_status(status)) {
    json results = json::array();
    if (!task.plan.group_root.empty()) {
      results.push_back({{"resourceId", task.plan.group_root},
                         {"metadata", {{"fileGroup", {{"kind", "animation"}}}}},
                         {"mimeType", "application/json"}});
    }
    for (const std::string& name : task.plan.results) {
      auto mime = mime_types_.find(name);
      results.push_back({{"resourceId", name},
                         {"mimeType", mime == mime_types_.end() ? "application/octet-stream" : mime->second},
                         {"cdnUrl", server_.base_url() + "/cdn/" + name}});
    }
    answer["resultResources"] = std::move(results);
  }
  return Reply::ok(answer.dump());
}

}  // namespace tandrel::test
