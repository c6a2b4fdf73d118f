// The layer decomposition service of the fake platform: its configuration, analyses that move
// through scripted statuses and keep a versioned plan, quotes with tokens, runs whose parts end
// completed, failed or blocked, and retries that complete named parts. Part results are image
// resources with files on the fake CDN of FakeGeneration (construct this after it). State is kept
// here under a mutex.
//
// Routes (answers in the envelope, label-free):
//   GET  /api/v1/image-decompositions/config         set_config()
//   GET  /api/v1/image-decompositions?...             every analysis, {items, hasMore, nextCursor}
//   POST /api/v1/image-decompositions                 a new analysis "analysis-N" (the same
//                                                     idempotencyKey gives the same one)
//   GET  /api/v1/image-decompositions/{a}             the next status of the analysis plan
//   PUT  /api/v1/image-decompositions/{a}/plan        needs the current revision; bumps it
//   POST /api/v1/image-decompositions/{a}/quotes      {quoteToken "dquote-N", totalCredits, ...}
//   POST /api/v1/image-decompositions/{a}/runs        needs a known token; a new run "run-N"
//   GET  /api/v1/image-decompositions/{a}/runs?...    the analysis's runs
//   GET  /api/v1/image-decompositions/{a}/runs/{r}    the next status; parts once it is final
//   POST /api/v1/image-decompositions/{a}/runs/{r}/retries
//                                                     needs a known token; the named parts take
//                                                     their retry outcome once the run is final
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

class FakeDecomposition {
 public:
  FakeDecomposition(FakeServer& server, FakeGeneration& generation);
  FakeDecomposition(const FakeDecomposition&) = delete;
  FakeDecomposition& operator=(const FakeDecomposition&) = delete;

  // One part of a run as it ends. A completed part gets the resource "part-{run}-{n}" whose
  // file is the CDN file `cdn_file` (added with FakeGeneration::add_cdn_file) of type `mime`.
  struct Part {
    std::string part_id;
    std::string status = "completed";
    std::string cdn_file;
    std::string mime = "image/png";
    nlohmann::json error;  // null: the part has no error member
  };

  struct AnalysisPlan {
    std::vector<std::string> statuses = {"queued", "settling", "ready"};
    nlohmann::json plan = {{"parts", {{{"name", "head"}}, {{"name", "body"}}}}};
  };
  struct RunPlan {
    std::vector<std::string> statuses = {"queued", "running", "completed"};
    std::vector<Part> parts;
  };

  void set_config(nlohmann::json config);
  // For analyses and runs created from now on.
  void plan_analyses(AnalysisPlan plan);
  void plan_runs(RunPlan plan);
  // What a retried part ends as (by part ID); parts without an outcome stay as they were.
  void plan_retry(std::vector<Part> outcomes);

  std::vector<nlohmann::json> analysis_bodies() const;  // every analysis POST, in order
  std::vector<nlohmann::json> quote_bodies() const;
  std::vector<nlohmann::json> run_bodies() const;
  std::vector<nlohmann::json> retry_bodies() const;
  std::vector<nlohmann::json> plan_saves() const;

 private:
  struct Analysis {
    nlohmann::json record;  // without status
    AnalysisPlan plan;
    std::size_t polls = 0;
  };
  struct Run {
    std::string analysis_id;
    nlohmann::json record;  // without status and parts
    std::vector<std::string> statuses;
    std::vector<Part> parts;
    std::size_t polls = 0;
  };

  Reply route_get(const RecordedRequest& r);
  Reply route_post(const RecordedRequest& r);
  // The creating routes; `resources` receives the part resources the answer names.
  Reply create(const RecordedRequest& r, std::vector<nlohmann::json>& resources);
  Reply route_put(const RecordedRequest& r);
  // Under the lock.
  nlohmann::json analysis_view(Analysis& a, bool poll);
  nlohmann::json run_view(const std::string& run_id, Run& run, bool poll);
  bool take_token(const nlohmann::json& body);
  // The resource records of the completed parts a run view names (served by FakeGeneration).
  std::vector<nlohmann::json> part_resources(const Run& run, const nlohmann::json& view) const;

  FakeServer& server_;
  FakeGeneration& generation_;
  mutable std::mutex mu_;
  nlohmann::json config_;
  AnalysisPlan analysis_plan_;
  RunPlan run_plan_;
  std::map<std::string, Part> retry_outcomes_;
  std::map<std::string, Analysis> analyses_;
  std::map<std::string, std::string> analyses_by_key_;
  std::map<std::string, Run> runs_;
  std::map<std::string, std::string> runs_by_key_;
  std::set<std::string> tokens_;
  std::vector<nlohmann::json> analysis_bodies_;
  std::vector<nlohmann::json> quote_bodies_;
  std::vector<nlohmann::json> run_bodies_;
  std::vector<nlohmann::json> retry_bodies_;
  std::vector<nlohmann::json> plan_saves_;
  int next_analysis_ = 0;
  int next_run_ = 0;
};

}  // namespace tandrel::test
