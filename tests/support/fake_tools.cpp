/*
 * Keeps media jobs in memory: a POST stores a job with its own copy of the current plan, and
 * polling it moves it through the plan's statuses until success adds the results. One mutex guards
 * the configuration, plan, posts and jobs, because handlers run on server threads while a test
 * calls the setters. The handlers capture this object, so it must outlive the requests they serve.
 */
#include "support/fake_tools.hpp"

#include "support/fake_generation.hpp"

namespace tandrel::test {

using json = nlohmann::json;

FakeTools::FakeTools(FakeServer& server) : server_(server) {
  relighting_config_ = {{"enabled", true}, {"presets", {{{"id", "studio-soft"}}}}, {"referenceEnabled", true}};

  // Read at each request, so a new configuration shows in the next answer.
  server.on("GET", "/api/v1/image-relighting/config", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return Reply::ok(relighting_config_.dump());
  });
  for (const char* tool : {"image.pixel_standardize", "audio.process", "video.trim", "video.frame_sample"}) {
    const std::string path = "/api/v1/tools/" + std::string(tool) + "/run";
    // Captured by value, since path ends with its loop pass while the handler lives on.
    server.on("POST", path, [this, path, tool](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      return Reply::ok(json{{"job", create_job(path, request_json(r), tool)}}.dump());
    });
  }
  server.on("POST", "/api/v1/media-jobs", [this](const RecordedRequest& r) {
    const json body = request_json(r);
    std::lock_guard lock(mu_);
    // value() throws on anything but an object, so other bodies get an empty type.
    const std::string type = body.is_object() ? body.value("type", "") : "";
    return Reply::ok(create_job("/api/v1/media-jobs", body, type).dump());
  });
  server.on("GET", "/api/v1/media-jobs/*", [this](const RecordedRequest& r) {
    return poll(r.path.substr(std::string("/api/v1/media-jobs/").size()));
  });
}

void FakeTools::set_relighting_config(json data) {
  std::lock_guard lock(mu_);
  relighting_config_ = std::move(data);
}

// Jobs that already exist keep the plan they were created with.
void FakeTools::plan_jobs(JobPlan plan) {
  std::lock_guard lock(mu_);
  job_plan_ = std::move(plan);
}

std::vector<std::pair<std::string, json>> FakeTools::job_posts() const {
  std::lock_guard lock(mu_);
  return job_posts_;
}

// Called under the lock.
json FakeTools::create_job(const std::string& path, const json& body, const std::string& type) {
  // Recorded before the ID is made, so numbering starts at "job-1"; removing posts would repeat
  // IDs.
  job_posts_.emplace_back(path, body);
  const std::string id = "job-" + std::to_string(job_posts_.size());
  json answer = {{"id", id}, {"type", type}, {"status", "queued"}, {"payload", body}};
  jobs_[id] = Job{answer, job_plan_, 0};
  return answer;
}

Reply FakeTools::poll(const std::string& job_id) {
  std::lock_guard lock(mu_);
  auto found = jobs_.find(job_id);
  if (found == jobs_.end()) return Reply::fail(404, "MEDIA_JOB_NOT_FOUND", "media job not found");
  Job& job = found->second;
  const std::string status = planned_status(job.plan.statuses, job.polls++);
  // Changes go into a copy, so the stored answer stays as created.
  json answer = job.answer;
  answer["status"] = status;
  if (is_success_status(status)) {
    json results = json::array();
    for (std::size_t i = 0; i < job.plan.results.size(); ++i) {
      // Built from job and position, so repeated polls give the same IDs: "res-job-2-1" is the
      // first result of "job-2".
      const std::string id = "res-" + job_id + "-" + std::to_string(i + 1);
      results.push_back({{"id", id},
                         {"mimeType", job.plan.mime_type},
                         {"cdnUrl", server_.base_url() + "/cdn/" + job.plan.results[i]}});
    }
    answer["resultResources"] = results;
    // Merged last, so these members replace any of the same name set above.
    for (const auto& [key, value] : job.plan.finished.items()) answer[key] = value;
  }
  return Reply::ok(answer.dump());
}

}  // namespace tandrel::test
