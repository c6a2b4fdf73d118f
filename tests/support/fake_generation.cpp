/*
 * Plays a generation platform for tests by installing handlers on a FakeServer that answer from
 * maps and lists guarded by one mutex. A quote handler issues a token, a task handler checks it
 * and stores a task with its own copy of the current plan, and poll() steps through that plan.
 * Tool tasks share the task map, so the same polling route answers them. Results and uploads end
 * up in serve_resource(), which takes the mutex itself and so must be called with it released.
 * Handlers capture this object, so it has to outlive the requests they answer.
 */
#include "support/fake_generation.hpp"

#include <algorithm>

#include "common/ascii_text.hpp"
#include "common/hash.hpp"

namespace tandrel::test {

using json = nlohmann::json;

namespace {

// Width and height from a PNG's IHDR chunk, so uploaded references have the size a platform
// would report.
void add_png_size(json& record, const std::string& bytes) {
  // The size sits at offsets 16 and 20, after the 8-byte signature and the chunk's length and
  // type, so 24 bytes are enough. Anything else leaves the record without width and height.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return;
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // The cast keeps a byte above 0x7F from being sign-extended into the higher bits. Bytes 00 00
    // 01 00 give 256.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  record["width"] = be32(16);
  record["height"] = be32(20);
}

std::string query_value(const std::string& query, const std::string& name) {
  const std::string tag = name + "=";
  std::size_t at = 0;
  // An end at query.size() puts `at` one past it, which ends the loop. For "a=1&sha256=ff" the
  // second round starts at 4 and returns the two characters from 11. Values are not
  // percent-decoded, and a missing name gives an empty string.
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    if (query.compare(at, tag.size(), tag) == 0) return query.substr(at + tag.size(), end - at - tag.size());
    at = end + 1;
  }
  return {};
}

}  // namespace

json request_json(const RecordedRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  return body.is_discarded() ? json(nullptr) : body;
}

std::string planned_status(const std::vector<std::string>& statuses, std::size_t polls) {
  // With three statuses, polls 0, 1 and 2 pick their own entry and poll 5 still picks index 2. The
  // empty check comes first because size() - 1 would wrap around.
  return statuses.empty() ? "queued" : statuses[std::min(polls, statuses.size() - 1)];
}

bool is_success_status(const std::string& status) {
  const std::string s = ascii_lower(status);
  return s == "succeeded" || s == "completed";
}

FakeGeneration::FakeGeneration(FakeServer& server) : server_(server) {
  quote_members_ = {{"saleCredits", 12},
                    {"currency", "credits"},
                    {"expiresAt", "2100-01-01T00:00:00Z"},
                    {"chargeMode", "prepaid"},
                    {"configRevision", "rev-1"}};

  server.on("GET", "/api/v1/functions", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return Reply::ok(functions_.dump());
  });

  serve_quote_route("/api/v1/generation/quotes");

  server.on("POST", "/api/v1/generation/tasks", [this](const RecordedRequest& r) {
    json body = request_json(r);
    std::lock_guard lock(mu_);
    // Recorded before the token check, so refused requests are listed too.
    task_bodies_.push_back(body);
    if (!body.is_object() || !body.contains("quoteToken") || !body["quoteToken"].is_string() ||
        !tokens_.count(body["quoteToken"].get<std::string>())) {
      return Reply::fail(400, "QUOTE_INVALID", "quote token is unknown or expired");
    }
    const std::string key = body.value("idempotencyKey", "");
    // The token is checked before this, so a repeat needs a known one as well. It gets the answer
    // as first created, still "queued", and uses up no poll. An empty key never matches an earlier
    // task.
    if (auto known = tasks_by_key_.find(key); !key.empty() && known != tasks_by_key_.end()) {
      return Reply::ok(tasks_[known->second].answer.dump());
    }
    const std::string id = "task-" + std::to_string(++next_task_);
    json answer = {{"id", id},          {"status", "queued"}, {"modelId", body.value("modelId", "")},
                   {"phase", "queued"}, {"progress", 0},      {"createdAt", "2100-01-01T00:00:00Z"}};
    // The plan is copied, so a later plan_tasks() leaves this task's statuses alone.
    tasks_[id] = Task{answer, task_plan_, 0};
    if (!key.empty()) tasks_by_key_[key] = id;
    return Reply::ok(answer.dump());
  });
  server.on("GET", "/api/v1/generation/tasks/*", [this](const RecordedRequest& r) {
    // No lock here: poll() locks the mutex, which is not recursive.
    return poll(r.path.substr(std::string("/api/v1/generation/tasks/").size()));
  });

  server.on("POST", "/api/v1/tools/*", [this](const RecordedRequest& r) {
    const std::string rest = r.path.substr(std::string("/api/v1/tools/").size());
    const std::size_t slash = rest.find('/');
    // Only one segment may stand before "/run": "crop/run" runs the tool "crop", while "a/b/run"
    // leaves "/b/run" and gets the 404. Unlike serve_tool_task_route(), this route asks for no
    // quote token.
    if (slash == std::string::npos || rest.substr(slash) != "/run") {
      return Reply::fail(404, "NOT_FOUND", "no such tool route");
    }
    std::lock_guard lock(mu_);
    return Reply::ok(json{{"task", create_tool_task(rest.substr(0, slash), request_json(r))}}.dump());
  });

  server.on("GET", "/api/v1/resources", [this](const RecordedRequest& r) {
    const std::string sha = query_value(r.query, "sha256");
    std::lock_guard lock(mu_);
    json items = json::array();
    // Uploads of identical bytes keep separate IDs, so one hash can list several items. Without a
    // sha256 parameter the list is empty.
    for (const auto& [digest, id] : uploads_) {
      if (digest == sha) items.push_back(resources_.at(id));
    }
    return Reply::ok(json{{"items", items}}.dump());
  });
  server.on("POST", "/api/v1/resources/upload", [this](const RecordedRequest& r) {
    auto file =
        std::find_if(r.form_parts.begin(), r.form_parts.end(), [](const FormPart& p) { return p.name == "file"; });
    if (file == r.form_parts.end()) return Reply::fail(400, "BAD_REQUEST", "no file part");
    json record;
    {
      std::lock_guard lock(mu_);
      // Uploads are only ever appended, so the list's size gives a fresh number, starting with
      // "img-1".
      const std::string id = "img-" + std::to_string(uploads_.size() + 1);
      const std::string sha = sha256_hex(file->content);
      cdn_["uploads/" + id] = CdnFile{file->content, file->content_type, {}};
      record = {{"id", id},
                {"type", "image"},
                {"mimeType", file->content_type},
                {"status", "available"},
                {"sha256", sha},
                {"cdnUrl", server_.base_url() + "/cdn/uploads/" + id}};
      add_png_size(record, file->content);
      uploads_.emplace_back(sha, id);
    }
    // Has to follow the block above, whose end releases the lock that serve_resource() takes.
    serve_resource(record);
    return Reply::ok(record.dump());
  });

  server.on("GET", "/cdn/*", [this](const RecordedRequest& r) {
    const std::string name = r.path.substr(std::string("/cdn/").size());
    std::lock_guard lock(mu_);
    auto file = cdn_.find(name);
    if (file == cdn_.end()) return Reply::json(404, "");
    // Queued failures go out first, one per download in the order they were added; once the queue
    // is empty the bytes are served.
    if (!file->second.failures.empty()) {
      const int status = file->second.failures.front();
      file->second.failures.erase(file->second.failures.begin());
      return Reply::json(status, "");
    }
    Reply reply;
    reply.body = file->second.bytes;
    reply.content_type = file->second.content_type;
    return reply;
  });
}

void FakeGeneration::publish(const std::string& operation, const std::vector<std::string>& model_ids,
                             const std::string& function_id) {
  static const char* const kEndpointKeys[] = {
      "default",
      "text_to_image",
      "image_to_image",
      "flare_text_to_image",
      "flare_image_to_image",
      "sunburst_text_to_image",
      "sunburst_image_to_image",
  };
  // The entry is built before locking, since it uses only the arguments. A model "alpha" becomes
  // the option "alpha-binding" carrying all the endpoint keys. Publishing appends, so a repeated
  // ID gives a second entry.
  json options = json::array();
  for (const std::string& model : model_ids) {
    json endpoints = json::array();
    for (const char* key : kEndpointKeys) {
      endpoints.push_back({{"endpointKey", key},
                           {"requestSchema", {{"properties", json::object()}}},
                           {"uiSchema", {{"fields", json::array()}}}});
    }
    options.push_back({{"bindingId", model + "-binding"},
                       {"name", model},
                       {"model", {{"modelId", model}, {"modelName", model}, {"executionEndpoints", endpoints}}}});
  }
  std::lock_guard lock(mu_);
  const std::string id = function_id.empty() ? operation : function_id;
  functions_.push_back(
      {{"id", id}, {"name", id}, {"kind", "generation"}, {"operation", operation}, {"options", options}});
}

void FakeGeneration::serve_quote_route(const std::string& path) {
  server_.on("POST", path, [this](const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    quote_bodies_.push_back(request_json(r));
    // The number comes from the bodies of all quote routes together, so tokens stay distinct
    // between routes. They share one set, which means a token from one quote route is accepted by
    // any task route that checks tokens.
    const std::string token = "quote-" + std::to_string(quote_bodies_.size());
    tokens_.insert(token);
    json data = quote_members_;
    // Set after the copy, so it replaces a quoteToken given through set_quote().
    data["quoteToken"] = token;
    return Reply::ok(data.dump());
  });
}

void FakeGeneration::serve_tool_task_route(const std::string& path, bool nested) {
  server_.on("POST", path, [this, path, nested](const RecordedRequest& r) {
    const json body = request_json(r);
    std::lock_guard lock(mu_);
    const json* token = body.is_object() && body.contains("quoteToken") ? &body["quoteToken"] : nullptr;
    if (token == nullptr || !token->is_string() || !tokens_.count(token->get<std::string>())) {
      // A refused run is recorded here and an accepted one in create_tool_task(), so each POST is
      // listed once.
      tool_runs_.emplace_back(path, body);
      return Reply::fail(400, "QUOTE_INVALID", "quote token is unknown or expired");
    }
    json answer = create_tool_task(path, body);
    return Reply::ok(nested ? json{{"task", answer}}.dump() : answer.dump());
  });
}

// The caller must hold the lock. Tool tasks have their own counter and ID prefix, so they don't
// collide with generation tasks in the shared map or count in created_tasks().
json FakeGeneration::create_tool_task(const std::string& name, const json& body) {
  tool_runs_.emplace_back(name, body);
  const std::string id = "tool-task-" + std::to_string(++next_tool_task_);
  json answer = {{"id", id}, {"status", "queued"}};
  tasks_[id] = Task{answer, tool_plan_, 0};
  return answer;
}

std::size_t FakeGeneration::created_tasks() const {
  std::lock_guard lock(mu_);
  // The counter moves only when a task is made, so refused requests and idempotent repeats don't
  // raise it.
  return static_cast<std::size_t>(next_task_);
}

void FakeGeneration::set_functions(json directory) {
  std::lock_guard lock(mu_);
  functions_ = std::move(directory);
}

void FakeGeneration::set_quote(json members) {
  std::lock_guard lock(mu_);
  quote_members_ = std::move(members);
}

void FakeGeneration::plan_tasks(TaskPlan plan) {
  std::lock_guard lock(mu_);
  task_plan_ = std::move(plan);
}

void FakeGeneration::plan_tool_runs(TaskPlan plan) {
  std::lock_guard lock(mu_);
  tool_plan_ = std::move(plan);
}

std::vector<json> FakeGeneration::quote_bodies() const {
  std::lock_guard lock(mu_);
  return quote_bodies_;
}

std::vector<json> FakeGeneration::task_bodies() const {
  std::lock_guard lock(mu_);
  return task_bodies_;
}

std::vector<std::pair<std::string, json>> FakeGeneration::tool_runs() const {
  std::lock_guard lock(mu_);
  return tool_runs_;
}

std::size_t FakeGeneration::polls(const std::string& task_id) const {
  std::lock_guard lock(mu_);
  auto task = tasks_.find(task_id);
  return task == tasks_.end() ? 0 : task->second.polls;
}

std::string FakeGeneration::add_cdn_file(const std::string& name, std::string bytes, std::string content_type) {
  std::lock_guard lock(mu_);
  // Replaces the whole entry, pending failures included, so fail_cdn_once() belongs after this
  // call.
  cdn_[name] = CdnFile{std::move(bytes), std::move(content_type), {}};
  return server_.base_url() + "/cdn/" + name;
}

void FakeGeneration::fail_cdn_once(const std::string& name, int status) {
  std::lock_guard lock(mu_);
  cdn_[name].failures.push_back(status);
}

void FakeGeneration::add_resource(json record) { serve_resource(record); }

std::vector<std::string> FakeGeneration::uploads() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& upload : uploads_) ids.push_back(upload.second);
  return ids;
}

void FakeGeneration::serve_resource(const json& record) {
  const std::string id = record.at("id").get<std::string>();
  {
    std::lock_guard lock(mu_);
    const bool known = resources_.count(id) > 0;
    resources_[id] = record;
    // The handler looks the record up on each request, so replacing the stored record is enough to
    // change the answer.
    if (known) return;  // its route is in place
  }
  server_.on("GET", "/api/v1/resources/" + id, [this, id](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return Reply::ok(resources_.at(id).dump());
  });
}

// Called under the lock; the result resources become resources of their own once listed.
json FakeGeneration::result_resources(const std::string& task_id, const TaskPlan& plan) {
  json list = json::array();
  for (std::size_t i = 0; i < plan.results.size(); ++i) {
    const std::string& name = plan.results[i];
    auto file = cdn_.find(name);
    // A name with no CDN file is still listed, with a generic type; its URL answers 404 unless the
    // file is added later.
    const std::string mime = file == cdn_.end() ? "application/octet-stream" : file->second.content_type;
    // Built from the task ID and position, as in "res-task-1-1", so repeated polls name the same
    // resources.
    const std::string id = "res-" + task_id + "-" + std::to_string(i + 1);
    json entry = {{"id", id}, {"resourceId", id}, {"mimeType", mime}, {"cdnUrl", server_.base_url() + "/cdn/" + name}};
    list.push_back(entry);
  }
  return list;
}

// Works in two steps: the answer is built under the lock, then the results are registered after it
// is released. Registration precedes the reply, so the resources a client reads there can already
// be fetched.
Reply FakeGeneration::poll(const std::string& task_id) {
  json answer;
  json results;
  {
    std::lock_guard lock(mu_);
    auto found = tasks_.find(task_id);
    if (found == tasks_.end()) return Reply::fail(404, "TASK_NOT_FOUND", "task not found");
    Task& task = found->second;
    // The post-increment makes the first poll use index 0 and counts every poll, including those
    // that repeat the last status.
    const std::string status = planned_status(task.plan.statuses, task.polls++);
    answer = task.answer;
    answer["status"] = status;
    answer["billing"] = task.plan.billing;
    if (is_success_status(status)) {
      results = result_resources(task_id, task.plan);
      answer["resultResources"] = results;
      answer["progress"] = 100;
      if (!task.plan.result.is_null()) answer["result"] = task.plan.result;
    }
  }
  // `results` stays null unless the status was a success, so other polls register nothing.
  if (results.is_array()) {
    for (const json& entry : results) {
      serve_resource({{"id", entry["id"]},
                      {"type", "image"},
                      {"mimeType", entry["mimeType"]},
                      {"status", "available"},
                      {"cdnUrl", entry["cdnUrl"]}});
    }
  }
  return Reply::ok(answer.dump());
}

}  // namespace tandrel::test
