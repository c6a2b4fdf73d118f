/*
 * Keeps one project's attachments and chunked uploads in maps and builds its canvas and resource
 * answers from them. Handlers answer under mu_; status_for() and attachment_data() rely on that
 * lock and don't take it. An upload passes from session to parts to completion, which links a
 * resource ID back to the upload in resources_, and the resource route and resource_bytes() follow
 * that link. An attachment exists from the first accept, retry or poll that names it, and its
 * status comes from its script or the default.
 */
#include "support/fake_canvas.hpp"

#include <algorithm>

namespace tandrel::test {

using json = nlohmann::json;

namespace {

json parse_body(const RecordedRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  return body.is_discarded() ? json(nullptr) : body;
}

// The segments of `path` after `prefix`, split at "/".
std::vector<std::string> segments_after(const std::string& path, const std::string& prefix) {
  std::vector<std::string> out;
  if (path.rfind(prefix, 0) != 0) return out;
  std::string rest = path.substr(prefix.size());
  std::size_t start = 0;
  // The "<=" lets the end right after a slash count as an empty segment: "up_1/" gives "up_1" and
  // "", and an empty rest gives one "". After the last segment `start` is size + 1, which ends the
  // loop.
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    out.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

FakeCanvas::FakeCanvas(FakeServer& server, std::string project_id) : project_id_(std::move(project_id)) {
  capabilities_ = default_capabilities();
  const std::string canvas = "/api/v1/projects/" + project_id_ + "/canvas/";

  server.on("GET", canvas + "delivery-capabilities", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return Reply::ok(capabilities_.dump());
  });
  server.on("POST", canvas + "attachments", [this](const RecordedRequest& r) {
    json body = parse_body(r);
    std::lock_guard lock(mu_);
    const std::string op = body.value("operationId", "");
    attachments_[op].accepts.push_back(body);
    // Shows the script's first status without counting a poll. With {"queued", "delivered"} the
    // accept and the first GET both say "queued", the second GET "delivered".
    return Reply::ok(attachment_data(op, status_for(op, 0)).dump());
  });
  server.on("POST", canvas + "attachments/*", [this, canvas](const RecordedRequest& r) {
    auto parts = segments_after(r.path, canvas + "attachments/");
    std::lock_guard lock(mu_);
    if (parts.size() != 2 || parts[1] != "retry") return Reply::fail(404, "NOT_FOUND", "no such route");
    // The poll counter isn't reset: the retry answers the script's first status, but later GETs go
    // on from where they were.
    attachments_[parts[0]].retries++;
    return Reply::ok(attachment_data(parts[0], status_for(parts[0], 0)).dump());
  });
  server.on("GET", canvas + "attachments/*", [this, canvas](const RecordedRequest& r) {
    auto parts = segments_after(r.path, canvas + "attachments/");
    std::lock_guard lock(mu_);
    if (parts.size() != 1) return Reply::fail(404, "NOT_FOUND", "no such route");
    // Makes an empty entry for an operation that was not accepted, so its polls are counted too.
    Attachment& a = attachments_[parts[0]];
    const std::string status = status_for(parts[0], a.polls++);
    return Reply::ok(attachment_data(parts[0], status).dump());
  });

  server.on("POST", "/api/v1/resources/chunk-uploads", [this](const RecordedRequest& r) {
    json body = parse_body(r);
    std::lock_guard lock(mu_);
    const std::string id = "up_" + std::to_string(++next_upload_);
    Upload& u = uploads_[id];
    u.init = body;
    // A session keeps the size it was opened with; set_chunk_size() changes later ones only.
    u.chunk_size = chunk_size_;
    return Reply::ok(json{{"uploadId", id}, {"chunkSize", chunk_size_}}.dump());
  });
  server.on("PUT", "/api/v1/resources/chunk-uploads/*", [this](const RecordedRequest& r) {
    auto parts = segments_after(r.path, "/api/v1/resources/chunk-uploads/");
    std::lock_guard lock(mu_);
    if (parts.size() != 3 || parts[1] != "parts" || !uploads_.count(parts[0])) {
      return Reply::fail(404, "UPLOAD_NOT_FOUND", "upload not found");
    }
    const std::uint64_t n = std::stoull(parts[2]);
    // Fails before anything is stored, so this PUT leaves no trace in `parts` or `part_order`.
    if (failing_parts_.erase(n)) return Reply::fail(500, "INTERNAL", "part store unavailable");
    Upload& u = uploads_[parts[0]];
    // A repeat replaces the bytes but is listed again: PUTs 2, 1, 2 leave two parts and the order
    // 2, 1, 2.
    u.parts[n] = r.body;
    u.part_order.push_back(n);
    return Reply::ok("{}");
  });
  server.on("POST", "/api/v1/resources/chunk-uploads/*", [this](const RecordedRequest& r) {
    auto parts = segments_after(r.path, "/api/v1/resources/chunk-uploads/");
    std::lock_guard lock(mu_);
    if (parts.size() != 2 || parts[1] != "complete" || !uploads_.count(parts[0])) {
      return Reply::fail(404, "UPLOAD_NOT_FOUND", "upload not found");
    }
    Upload& u = uploads_[parts[0]];
    u.complete = parse_body(r);
    // The ID is made once and before the planned failure below, so a client that repeats the
    // completion after the 500 gets the same resource, "res-up_1" for the first upload.
    if (!u.resource_id) {
      u.resource_id = "res-" + parts[0];
      resources_[*u.resource_id] = parts[0];
    }
    if (fail_complete_) {
      fail_complete_ = false;
      return Reply::fail(500, "INTERNAL", "completion answer lost");
    }
    return Reply::ok(json{{"id", *u.resource_id}, {"status", "available"}}.dump());
  });
  server.on("GET", "/api/v1/resources/*", [this, &server](const RecordedRequest& r) {
    const std::string id = r.path.substr(std::string("/api/v1/resources/").size());
    // An ID that no upload produced is also "available", but carries no type, MIME type or CDN
    // URL.
    json record = {{"id", id}, {"status", "available"}};
    std::lock_guard lock(mu_);
    // A completed upload is a resource of the type and MIME type its session declared.
    if (auto found = resources_.find(id); found != resources_.end()) {
      const json& init = uploads_.at(found->second).init;
      for (const char* member : {"type", "mimeType"}) {
        if (init.is_object() && init.contains(member)) record[member] = init[member];
      }
      record["cdnUrl"] = server.base_url() + "/uploads/" + id;
    }
    return Reply::ok(record.dump());
  });
}

// Reads only project_id_, fixed at construction, so it needs no lock; a test can change the result
// and pass it to set_capabilities().
json FakeCanvas::default_capabilities() const {
  return json{{"schemaVersion", 1},
              {"backendDelivery", true},
              {"requiresBrowser", false},
              {"projectId", project_id_},
              {"generationOperations", {"image.generate"}},
              {"outputProfiles", json::array()},
              {"mediaTaskOperations", json::array()},
              {"mediaJobOperations", json::array()},
              {"modelFunctions", json::array()},
              {"imageTools", json::array()},
              {"workflowTasks", json::array()},
              {"resourceTypes", {"image", "model3d"}},
              {"decompositionRuns", false},
              {"localFileGroups", true}};
}

void FakeCanvas::set_capabilities(json data) {
  std::lock_guard lock(mu_);
  capabilities_ = std::move(data);
}

void FakeCanvas::set_chunk_size(std::uint64_t size) {
  std::lock_guard lock(mu_);
  chunk_size_ = size;
}

// The script is read at the attachment's running poll count, so one set after two GETs goes on at
// its third entry, or its last if it is shorter.
void FakeCanvas::script_status(const std::string& operation_id, std::vector<std::string> statuses) {
  std::lock_guard lock(mu_);
  scripts_[operation_id] = std::move(statuses);
}

void FakeCanvas::set_default_status(std::string status) {
  std::lock_guard lock(mu_);
  default_status_ = std::move(status);
}

void FakeCanvas::fail_part_once(std::uint64_t part) {
  std::lock_guard lock(mu_);
  failing_parts_.insert(part);
}

void FakeCanvas::fail_complete_once() {
  std::lock_guard lock(mu_);
  fail_complete_ = true;
}

std::map<std::string, FakeCanvas::Upload> FakeCanvas::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::map<std::string, FakeCanvas::Attachment> FakeCanvas::attachments() const {
  std::lock_guard lock(mu_);
  return attachments_;
}

std::string FakeCanvas::resource_bytes(const std::string& resource_id) const {
  std::lock_guard lock(mu_);
  auto r = resources_.find(resource_id);
  if (r == resources_.end()) return {};
  std::string bytes;
  // The map is ordered by part number, so parts sent as 2 "cd", then 1 "ab" still join to "abcd".
  for (const auto& [n, part] : uploads_.at(r->second).parts) bytes += part;
  return bytes;
}

std::string FakeCanvas::status_for(const std::string& operation_id, std::size_t poll) const {
  auto it = scripts_.find(operation_id);
  // An empty script has to leave here: size() - 1 below would wrap around.
  if (it == scripts_.end() || it->second.empty()) return default_status_;
  return it->second[std::min(poll, it->second.size() - 1)];
}

json FakeCanvas::attachment_data(const std::string& operation_id, const std::string& status) const {
  json resource_ids = json::array();
  auto a = attachments_.find(operation_id);
  if (a != attachments_.end() && !a->second.accepts.empty()) {
    // The latest accept decides the resource. The accept handler stores its body first, so its own
    // answer already shows it.
    const json& body = a->second.accepts.back();
    if (body.contains("resourceId") && body["resourceId"].is_string()) resource_ids.push_back(body["resourceId"]);
  }
  // The first 14 characters name the node: "operation-123456" gives "node-operation-1234", so
  // operations alike that far share one node ID.
  json node_ids = status == "delivered" ? json::array({"node-" + operation_id.substr(0, 14)}) : json::array();
  return json{{"schemaVersion", 1},
              {"projectId", project_id_},
              {"operationId", operation_id},
              {"delivery", {{"status", status}, {"resourceIds", resource_ids}, {"nodeIds", node_ids}}}};
}

}  // namespace tandrel::test
