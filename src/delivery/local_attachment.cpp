/*
 * Posts uploaded resources to a project's canvas and reads their attachment state back, with the
 * admitted flags in the manifest linking the two halves. attach_local_artifact waits for the
 * resources, posts, checks that the answer matches the request, sets the flags and then runs
 * record. query_local_delivery asks the canvas only about artifacts whose flag is set and answers
 * for the rest from the manifest. Resource IDs must therefore be in the manifest before a first
 * attachment starts.
 */
#include "delivery/local_attachment.hpp"

#include <cstdint>

#include "common/json_member.hpp"
#include "delivery/references.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;

namespace {

// Waits until an uploaded resource is usable, with the delivery's interval, time-out and seams.
Status wait_for_local_resource(const platform::ApiClient& client, const std::string& resource_id, const WaitRule& rule,
                               const WaitSeams& seams) {
  // The wait runs whatever rule.wait says; only the interval and the time-out are taken from the
  // rule.
  TRY(wait_for_resource(client, resource_id, rule.poll_interval, rule.timeout, seams));
  return ok_status();
}

json pending_delivery() {
  // Has the status and nodeIds members that are read from a canvas answer, so query_local_delivery
  // can handle both the same way.
  return json{{"status", "pending"},
              {"reason", "local_upload_or_admission_pending"},
              {"nodeIds", json::array()},
              {"resourceIds", json::array()}};
}

}  // namespace

Result<std::string> canvas_attachment_path(std::string_view project_id, std::string_view operation_id) {
  TRY_ASSIGN(std::string canvas, canvas_api_path(project_id));
  TRY_ASSIGN(std::string operation, platform::encode_api_path_segment(operation_id));
  return canvas + "/attachments/" + operation;
}

Status check_local_attachment_identity(const json& answer, std::string_view project_id, std::string_view operation_id) {
  const json* version = json_member(answer, "schemaVersion");
  const json* project = json_member(answer, "projectId");
  const json* op = json_member(answer, "operationId");
  // The null tests come first because the later terms dereference the pointers. schemaVersion must
  // be the integer 1, so the text "1" or the number 1.0 fails just like a wrong project or
  // operation ID.
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1 || !project ||
      !project->is_string() || *project != project_id || !op || !op->is_string() || *op != operation_id) {
    return Error("local canvas response identity mismatch");
  }
  return ok_status();
}

Status attach_local_artifact(const platform::ApiClient& client, const std::string& project_id, Manifest& manifest,
                             std::size_t index, const WaitRule& rule, const WaitSeams& seams,
                             const std::function<Status()>& record) {
  Artifact& a = manifest.files[index];
  TRY_ASSIGN(const std::string attachment, canvas_attachment_path(project_id, a.operation_id));
  // A retry skips the resource wait and sends an empty object. It returns without calling record,
  // because no flag in the manifest changes.
  if (a.admitted) {
    TRY_ASSIGN(json data, platform::request_api_data(client, platform::HttpMethod::Post, attachment + "/retry",
                                                     json::object(), "retry local artifact append"));
    return check_local_attachment_identity(data, project_id, a.operation_id);
  }
  json body{{"operationId", a.operation_id}};
  if (!manifest.file_group) {
    if (!a.resource_id) return Error("missing local resource");
    TRY(wait_for_local_resource(client, *a.resource_id, rule, seams));
    body["resourceId"] = *a.resource_id;
  } else {
    // IDs, MIME types and hashes go into this parsed copy, so the text in manifest.file_group
    // stays as it was.
    json group = json::parse(*manifest.file_group, nullptr, false);
    json& members = group["files"];
    // Group entries and manifest files are paired by position, so both lists must keep the same
    // order.
    for (std::size_t j = 0; j < members.size() && j < manifest.files.size(); ++j) {
      const Artifact& m = manifest.files[j];
      if (!m.resource_id) return Error("missing local resource");
      TRY(wait_for_local_resource(client, *m.resource_id, rule, seams));
      if (members[j].is_object()) {
        members[j]["resourceId"] = *m.resource_id;
        members[j]["mimeType"] = m.mime;
        members[j]["sha256"] = m.sha256;
      }
    }
    body["resourceId"] = a.resource_id ? json(*a.resource_id) : json(nullptr);
    body["fileGroup"] = std::move(group);
  }
  TRY_ASSIGN(std::string canvas, canvas_api_path(project_id));
  TRY_ASSIGN(json data, platform::request_api_data(client, platform::HttpMethod::Post, canvas + "/attachments", body,
                                                   "accept local artifact"));
  // Checked before the flags are set, so a mismatched answer leaves the artifact unadmitted and a
  // later call posts again instead of taking the retry path.
  TRY(check_local_attachment_identity(data, project_id, a.operation_id));
  if (manifest.file_group) {
    // One accepted request covers the whole group; flagging just the entry would keep all_admitted
    // false in query_local_delivery.
    for (Artifact& m : manifest.files) m.admitted = true;
  } else {
    a.admitted = true;
  }
  // Runs last so that the saved receipt includes the new flags; if saving fails, that error is
  // returned although the canvas has accepted.
  return record();
}

Result<LocalDeliveryStatus> query_local_delivery(const platform::ApiClient& client, const std::string& project_id,
                                                 const Manifest& manifest, const std::optional<std::size_t>& entry) {
  json items = json::array();
  json resource_ids = json::array();
  json node_ids = json::array();
  bool any_failed = false;
  bool any_pending = false;
  bool all_admitted = true;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const Artifact& a = manifest.files[i];
    if (!a.admitted) all_admitted = false;
    if (a.resource_id) resource_ids.push_back(*a.resource_id);
    json item{{"path", a.path},
              {"type", a.kind},
              {"sha256", a.sha256},
              {"resourceId", a.resource_id ? json(*a.resource_id) : json(nullptr)}};
    // Members other than the entry have no attachment of their own to ask about. With entry 0 and
    // three files, items 1 and 2 are only marked groupMember and do not influence the overall
    // status.
    if (entry && *entry != i) {
      item["groupMember"] = true;
      items.push_back(std::move(item));
      continue;
    }
    item["operationId"] = a.operation_id;
    json delivery;
    if (a.admitted) {
      TRY_ASSIGN(std::string path, canvas_attachment_path(project_id, a.operation_id));
      TRY_ASSIGN(json data,
                 platform::request_api_data(client, platform::HttpMethod::Get, path, "local artifact delivery"));
      TRY(check_local_attachment_identity(data, project_id, a.operation_id));
      const json* d = json_member(data, "delivery");
      delivery = d ? *d : json(nullptr);
      if (const json* nodes = json_member(delivery, "nodeIds"); nodes && nodes->is_array()) {
        for (const json& n : *nodes) node_ids.push_back(n);
      }
    } else {
      delivery = pending_delivery();
    }
    const json* status = json_member(delivery, "status");
    // Needed because the overall status below falls back to "delivered": an unknown status would
    // otherwise count as a success.
    if (!status || !status->is_string() || (*status != "delivered" && *status != "pending" && *status != "failed")) {
      return Error("invalid local delivery state");
    }
    if (*status == "failed") any_failed = true;
    if (*status == "pending") any_pending = true;
    // status points into delivery, so the flags above must be set before this move.
    item["delivery"] = std::move(delivery);
    items.push_back(std::move(item));
  }
  LocalDeliveryStatus out;
  // Failure outranks pending: the statuses delivered, pending and failed give "failed", and
  // without the last one they give "pending".
  out.overall = any_failed ? "failed" : any_pending ? "pending" : "delivered";
  out.all_admitted = all_admitted;
  out.items = std::move(items);
  out.delivery =
      json{{"status", out.overall}, {"resourceIds", std::move(resource_ids)}, {"nodeIds", std::move(node_ids)}};
  return out;
}

}  // namespace tandrel::delivery
