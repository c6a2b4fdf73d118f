/*
 * Plays an image decomposition service: an analysis is created and polled, its plan saved by
 * revision, a quote token issued, and a run started with that token, polled and retried. Three
 * wildcard routes split the path into segments and pick the action by their number and names.
 * Analyses and runs copy the current plan when made and step through its statuses by their own
 * poll counter; analysis_view() and run_view() build the answers from that. Finished parts become
 * image resources, which are handed to FakeGeneration only after mu_ is released.
 */
#include "support/fake_decomposition.hpp"

#include <algorithm>

namespace tandrel::test {

using json = nlohmann::json;

namespace {

constexpr std::string_view kRoot = "/api/v1/image-decompositions";

json parse_body(const RecordedRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  return body.is_discarded() ? json(nullptr) : body;
}

// The path segments after the service root ("" for the root itself).
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::string rest = path.substr(kRoot.size());
  std::size_t at = 0;
  while (at < rest.size()) {
    // Slashes are skipped rather than turned into empty segments: "/analysis-1//runs/" gives
    // "analysis-1" and "runs".
    if (rest[at] == '/') {
      ++at;
      continue;
    }
    std::size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    out.push_back(rest.substr(at, end - at));
    at = end;
  }
  return out;
}

Reply not_found() { return Reply::fail(404, "NOT_FOUND", "no such decomposition route"); }

// Returns a reference, so the fallback has to be static. With three statuses, polls 0, 1 and 2
// pick each in turn and poll 7 stays on index 2; an empty list reads as "queued" and never reaches
// size() - 1.
const std::string& step(const std::vector<std::string>& statuses, std::size_t polls) {
  static const std::string queued = "queued";
  if (statuses.empty()) return queued;
  return statuses[std::min(polls, statuses.size() - 1)];
}

}  // namespace

FakeDecomposition::FakeDecomposition(FakeServer& server, FakeGeneration& generation)
    : server_(server), generation_(generation) {
  config_ = {{"enabled", true},
             {"analysisConfigured", true},
             {"analysisCredits", 4},
             {"configRevision", 7},
             {"analysisPolicy", {{"mode", "auto"}}},
             {"maxParts", 12},
             {"catalogs", json::array({"humanoid"})},
             {"internalNote", "not for the client"}};
  // No slash before the star, so the bare root, which lists and creates analyses, matches too.
  const std::string prefix = std::string(kRoot) + "*";
  server.on("GET", prefix, [this](const RecordedRequest& r) { return route_get(r); });
  server.on("POST", prefix, [this](const RecordedRequest& r) { return route_post(r); });
  server.on("PUT", prefix, [this](const RecordedRequest& r) { return route_put(r); });
}

void FakeDecomposition::set_config(json config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

void FakeDecomposition::plan_analyses(AnalysisPlan plan) {
  std::lock_guard lock(mu_);
  analysis_plan_ = std::move(plan);
}

// Besides shaping later runs, this sets the part count that prices a quote without partIds.
void FakeDecomposition::plan_runs(RunPlan plan) {
  std::lock_guard lock(mu_);
  run_plan_ = std::move(plan);
}

// Replaces the earlier outcomes as a whole; if a part ID comes twice, the last one stays. Outcomes
// are kept after use, so a second retry of the part gets the same one.
void FakeDecomposition::plan_retry(std::vector<Part> outcomes) {
  std::lock_guard lock(mu_);
  retry_outcomes_.clear();
  for (Part& part : outcomes) retry_outcomes_[part.part_id] = std::move(part);
}

std::vector<json> FakeDecomposition::analysis_bodies() const {
  std::lock_guard lock(mu_);
  return analysis_bodies_;
}
std::vector<json> FakeDecomposition::quote_bodies() const {
  std::lock_guard lock(mu_);
  return quote_bodies_;
}
std::vector<json> FakeDecomposition::run_bodies() const {
  std::lock_guard lock(mu_);
  return run_bodies_;
}
std::vector<json> FakeDecomposition::retry_bodies() const {
  std::lock_guard lock(mu_);
  return retry_bodies_;
}
std::vector<json> FakeDecomposition::plan_saves() const {
  std::lock_guard lock(mu_);
  return plan_saves_;
}

// Called under mu_. The status is read before the counter moves, so the first GET shows the first
// entry; lists, creates and saves pass poll = false and leave the sequence where it is.
json FakeDecomposition::analysis_view(Analysis& a, bool poll) {
  json view = a.record;
  view["status"] = step(a.plan.statuses, a.polls);
  if (poll) ++a.polls;
  return view;
}

json FakeDecomposition::run_view(const std::string& run_id, Run& run, bool poll) {
  json view = run.record;
  const std::string& status = step(run.statuses, run.polls);
  if (poll) ++run.polls;
  view["status"] = status;
  json parts = json::array();
  int completed = 0;
  int failed = 0;
  for (std::size_t i = 0; i < run.parts.size(); ++i) {
    const Part& part = run.parts[i];
    json entry = {{"partId", part.part_id}};
    // Outcomes stay hidden while the run is "queued" or "running", and completed and failed are
    // both 0 until then.
    if (status == "queued" || status == "running") {
      entry["status"] = "queued";
    } else {
      entry["status"] = part.status;
      if (part.status == "completed") {
        ++completed;
        // IDs come from the position, not the part ID: the second part of "run-1" is
        // "part-run-1-2".
        entry["resourceId"] = "part-" + run_id + "-" + std::to_string(i + 1);
        entry["taskId"] = "ptask-" + run_id + "-" + std::to_string(i + 1);
      } else {
        // Anything but "completed" counts as failed, so once outcomes show, the two counts add up
        // to total: 3 parts with 2 completed leave 1 failed.
        ++failed;
      }
      if (!part.error.is_null()) entry["error"] = part.error;
    }
    parts.push_back(std::move(entry));
  }
  view["parts"] = std::move(parts);
  view["total"] = run.parts.size();
  view["completed"] = completed;
  view["failed"] = failed;
  return view;
}

// Called under mu_. Checks that the token was issued and leaves it in the set, so a run request
// repeated with the same token passes again.
bool FakeDecomposition::take_token(const json& body) {
  if (!body.is_object() || !body.contains("quoteToken") || !body["quoteToken"].is_string()) return false;
  return tokens_.count(body["quoteToken"].get<std::string>()) > 0;
}

Reply FakeDecomposition::route_get(const RecordedRequest& r) {
  const std::vector<std::string> seg = segments(r.path);
  json answer;
  std::vector<json> resources;
  {
    std::lock_guard lock(mu_);
    if (seg.empty()) {
      json items = json::array();
      for (auto& [id, a] : analyses_) items.push_back(analysis_view(a, false));
      return Reply::ok(json{{"items", items}, {"hasMore", false}, {"nextCursor", nullptr}}.dump());
    }
    if (seg.size() == 1 && seg[0] == "config") return Reply::ok(config_.dump());
    auto analysis = analyses_.find(seg[0]);
    if (analysis == analyses_.end()) return Reply::fail(404, "ANALYSIS_NOT_FOUND", "analysis not found");
    if (seg.size() == 1) return Reply::ok(analysis_view(analysis->second, true).dump());
    if (seg[1] != "runs") return not_found();
    if (seg.size() == 2) {
      json items = json::array();
      for (auto& [id, run] : runs_) {
        if (run.analysis_id == seg[0]) items.push_back(run_view(id, run, false));
      }
      return Reply::ok(json{{"items", items}, {"hasMore", false}, {"nextCursor", nullptr}}.dump());
    }
    if (seg.size() != 3) return not_found();
    auto run = runs_.find(seg[2]);
    // A run is found only under its own analysis; a mismatch answers like a missing run.
    if (run == runs_.end() || run->second.analysis_id != seg[0]) {
      return Reply::fail(404, "RUN_NOT_FOUND", "run not found");
    }
    answer = run_view(seg[2], run->second, true);
    // Gathered under the lock but registered after its release and before the reply leaves, so a
    // client that reads a resourceId can look it up at once.
    resources = part_resources(run->second, answer);
  }
  for (json& record : resources) generation_.add_resource(std::move(record));
  return Reply::ok(answer.dump());
}

// Relies on run_view() having listed the parts in the same order. Parts without a resourceId,
// still hidden or failed, give no resource.
std::vector<json> FakeDecomposition::part_resources(const Run& run, const json& view) const {
  std::vector<json> resources;
  for (std::size_t i = 0; i < run.parts.size(); ++i) {
    const json& entry = view["parts"][i];
    if (!entry.contains("resourceId")) continue;
    resources.push_back({{"id", entry["resourceId"]},
                         {"type", "image"},
                         {"mimeType", run.parts[i].mime},
                         {"status", "available"},
                         {"cdnUrl", server_.base_url() + "/cdn/" + run.parts[i].cdn_file}});
  }
  return resources;
}

Reply FakeDecomposition::route_post(const RecordedRequest& r) {
  std::vector<json> resources;
  Reply reply = create(r, resources);
  for (json& record : resources) generation_.add_resource(std::move(record));
  return reply;
}

Reply FakeDecomposition::create(const RecordedRequest& r, std::vector<json>& resources) {
  const std::vector<std::string> seg = segments(r.path);
  const json body = parse_body(r);
  std::lock_guard lock(mu_);
  if (seg.empty()) {
    // Recorded before the key is looked at, so repeats show up in analysis_bodies() too.
    analysis_bodies_.push_back(body);
    const std::string key = body.value("idempotencyKey", "");
    if (auto known = analyses_by_key_.find(key); !key.empty() && known != analyses_by_key_.end()) {
      return Reply::ok(analysis_view(analyses_[known->second], false).dump());
    }
    const std::string id = "analysis-" + std::to_string(++next_analysis_);
    json record = {{"id", id},
                   {"sourceResourceId", body.value("sourceResourceId", "")},
                   {"kind", body.value("kind", "")},
                   {"revision", 1},
                   {"plan", analysis_plan_.plan},
                   {"createdAt", "2100-01-01T00:00:00Z"},
                   {"internalCost", 0.25}};
    if (body.contains("projectId")) record["projectId"] = body["projectId"];
    analyses_[id] = Analysis{record, analysis_plan_, 0};
    if (!key.empty()) analyses_by_key_[key] = id;
    return Reply::ok(analysis_view(analyses_[id], false).dump());
  }
  auto analysis = analyses_.find(seg[0]);
  if (analysis == analyses_.end()) return Reply::fail(404, "ANALYSIS_NOT_FOUND", "analysis not found");
  if (seg.size() == 2 && seg[1] == "quotes") {
    quote_bodies_.push_back(body);
    const std::string token = "dquote-" + std::to_string(quote_bodies_.size());
    tokens_.insert(token);
    // Three partIds cost 10 * 3 = 30; without the list, all parts of the current run plan are
    // counted.
    const std::size_t count = body.contains("partIds") ? body["partIds"].size() : run_plan_.parts.size();
    return Reply::ok(json{{"quoteToken", token},
                          {"totalCredits", 10 * count},
                          {"unitCredits", 10},
                          {"partCount", count},
                          {"partCosts", json::array()},
                          {"expiresAt", "2100-01-01T00:00:00Z"}}
                         .dump());
  }
  if (seg.size() == 2 && seg[1] == "runs") {
    run_bodies_.push_back(body);
    // Checked before the idempotency key, so a repeated request needs a known token as well.
    if (!take_token(body)) return Reply::fail(400, "QUOTE_INVALID", "quote token is unknown or expired");
    const std::string key = body.value("idempotencyKey", "");
    if (auto known = runs_by_key_.find(key); !key.empty() && known != runs_by_key_.end()) {
      return Reply::ok(run_view(known->second, runs_[known->second], false).dump());
    }
    const std::string id = "run-" + std::to_string(++next_run_);
    json record = {{"id", id},
                   {"analysisId", seg[0]},
                   {"planRevision", body.value("planRevision", 0)},
                   {"viewMode", body.value("viewMode", "")},
                   {"styleMode", body.value("styleMode", "")}};
    runs_[id] = Run{seg[0], record, run_plan_.statuses, run_plan_.parts, 0};
    if (!key.empty()) runs_by_key_[key] = id;
    json view = run_view(id, runs_[id], false);
    // A plan that starts past "running", such as {"completed"}, shows its parts at once, so their
    // resources have to be registered with this answer already.
    resources = part_resources(runs_[id], view);
    return Reply::ok(view.dump());
  }
  if (seg.size() == 4 && seg[1] == "runs" && seg[3] == "retries") {
    retry_bodies_.push_back(body);
    auto run = runs_.find(seg[2]);
    if (run == runs_.end()) return Reply::fail(404, "RUN_NOT_FOUND", "run not found");
    if (!take_token(body)) return Reply::fail(400, "QUOTE_INVALID", "quote token is unknown or expired");
    for (Part& part : run->second.parts) {
      const json& ids = body.value("partIds", json::array());
      const bool named = std::find(ids.begin(), ids.end(), part.part_id) != ids.end();
      auto outcome = retry_outcomes_.find(part.part_id);
      // A part changes only if the request names it and plan_retry() gave it an outcome. It is
      // replaced in place, which keeps its position and with it its resource ID.
      if (named && outcome != retry_outcomes_.end()) part = outcome->second;
    }
    // The run starts over: the next three GETs say "queued", "running", "completed", and parts
    // that were completed before read "queued" again until the third.
    run->second.statuses = {"queued", "running", "completed"};
    run->second.polls = 0;
    return Reply::ok(run_view(seg[2], run->second, false).dump());
  }
  return not_found();
}

Reply FakeDecomposition::route_put(const RecordedRequest& r) {
  const std::vector<std::string> seg = segments(r.path);
  const json body = parse_body(r);
  std::lock_guard lock(mu_);
  if (seg.size() != 2 || seg[1] != "plan") return not_found();
  auto analysis = analyses_.find(seg[0]);
  if (analysis == analyses_.end()) return Reply::fail(404, "ANALYSIS_NOT_FOUND", "analysis not found");
  // Recorded before the revision check, so refused saves are listed as well, but not those for an
  // unknown analysis.
  plan_saves_.push_back(body);
  json& record = analysis->second.record;
  // A body without a revision compares as null and is refused. From revision 1, a save naming 1
  // makes it 2, and a second save naming 1 gets 409.
  if (!body.is_object() || body.value("revision", json()) != record["revision"]) {
    return Reply::fail(409, "REVISION_CONFLICT", "plan revision is not the current one");
  }
  record["revision"] = record["revision"].get<int>() + 1;
  record["plan"] = body.value("plan", json::object());
  return Reply::ok(analysis_view(analysis->second, false).dump());
}

}  // namespace tandrel::test
