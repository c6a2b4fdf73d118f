// The tool side of the fake platform that is not a generation task: the relighting configuration
// and the media jobs (pixel art, audio processing, video trims and frame samples), which move
// through scripted statuses to result files on the fake CDN. Construct it after FakeGeneration:
// its exact tool routes refine that class's generic tool route, and its result files are served
// by that class's CDN (add_cdn_file).
//
// Routes:
//   GET  /api/v1/image-relighting/config               the document of set_relighting_config()
//   POST /api/v1/tools/image.pixel_standardize/run     a job "job-N", answered as {job: ...}
//   POST /api/v1/tools/audio.process/run               the same (also video.trim, video.frame_sample)
//   POST /api/v1/media-jobs                            a job "job-N" of the body's type, as data
//   GET  /api/v1/media-jobs/{id}                       the next status of the job's plan (the last
//                                                      repeats); resultResources once it succeeded
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace tandrel::test {

class FakeTools {
 public:
  explicit FakeTools(FakeServer& server);
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Default: enabled, one preset "studio-soft", reference lighting enabled.
  void set_relighting_config(nlohmann::json data);

  // How jobs created from now on go: one status per poll, the last repeating; `results` name CDN
  // files listed as resultResources of `mime_type` once the status is "succeeded" or "completed" in
  // any case, and the members of `finished` (a frame sample's `resource`) are set then too.
  struct JobPlan {
    std::vector<std::string> statuses = {"queued", "running", "succeeded"};
    std::vector<std::string> results;
    std::string mime_type = "image/png";
    nlohmann::json finished = nlohmann::json::object();
  };
  void plan_jobs(JobPlan plan);

  // Every job-creating POST as (path, body), in order.
  std::vector<std::pair<std::string, nlohmann::json>> job_posts() const;

 private:
  struct Job {
    nlohmann::json answer;  // as created
    JobPlan plan;
    std::size_t polls = 0;
  };
  nlohmann::json create_job(const std::string& path, const nlohmann::json& body, const std::string& type);
  Reply poll(const std::string& job_id);

  FakeServer& server_;
  mutable std::mutex mu_;
  nlohmann::json relighting_config_;
  JobPlan job_plan_;
  std::vector<std::pair<std::string, nlohmann::json>> job_posts_;
  std::map<std::string, Job> jobs_;
};

}  // namespace tandrel::test
