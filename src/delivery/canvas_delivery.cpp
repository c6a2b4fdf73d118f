/*
 * Ties a request that creates something to a project canvas, in a way that survives a lost answer.
 * The API is first asked what it can deliver, giving a CanvasTarget; a receipt with an operation
 * ID is then written to disk, and that ID goes into the request body. Once the request is
 * accepted, the task, run or job ID is added to the same receipt under a file lock. Last, the
 * attachment is polled by operation ID and its state reported. An empty optional target or
 * operation means no canvas delivery, and the steps that take one then do nothing and succeed.
 */
#include "delivery/canvas_delivery.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "args/option_groups.hpp"
#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "common/utf8.hpp"
#include "output/command_output.hpp"
#include "output/notice.hpp"
#include "platform/atomic_file.hpp"
#include "platform/config_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/profiles.hpp"
#include "platform/transport.hpp"
#include "platform/url.hpp"

namespace tandrel::delivery {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// An optional JSON object member kept as its compact text (null reads as absent).
static json_reader::Field object_text(std::string_view name, std::optional<std::string>& out) {
  // The lambda keeps a reference to the output, so the record being filled must outlive the read.
  // Member order is kept by the ordered conversion, so the text can be written back in the order
  // it was read.
  return json_reader::optional_with(name, [&out](const json_reader::Node& node) -> Status {
    if (node.is_null()) {
      out.reset();
      return ok_status();
    }
    if (!node.is_object()) return json_reader::invalid_type(node, "a map");
    out = json_reader::to_generic_ordered(node).dump();
    return ok_status();
  });
}

// Receipt records, found by the reader through argument lookup. ---------------------------------------------------------------------

Status read_value(const json_reader::Node& node, Artifact& out) {
  // Must stay in step with artifact_json: unknown members are rejected, so a member written there
  // but not listed here would make the receipt unreadable.
  return json_reader::read_record(node, "Artifact", json_reader::UnknownFields::reject,
                                  {
                                      json_reader::required("path", out.path),
                                      json_reader::required("kind", out.kind),
                                      json_reader::required("mime", out.mime),
                                      json_reader::required("size", out.size),
                                      json_reader::required("sha256", out.sha256),
                                      json_reader::required("operationId", out.operation_id),
                                      json_reader::optional("uploadId", out.upload_id),
                                      json_reader::optional("chunkSize", out.chunk_size),
                                      json_reader::required("uploadedParts", out.uploaded_parts),
                                      json_reader::required("completing", out.completing),
                                      json_reader::optional("resourceId", out.resource_id),
                                      json_reader::required("admitted", out.admitted),
                                      object_text("metadata", out.metadata),
                                  });
}

Status read_value(const json_reader::Node& node, Manifest& out) {
  // The files list has to be present even when it is empty; the file group may be missing or null.
  return json_reader::read_record(node, "Manifest", json_reader::UnknownFields::reject,
                                  {
                                      json_reader::required("files", out.files),
                                      object_text("fileGroup", out.file_group),
                                  });
}

Status read_value(const json_reader::Node& node, Receipt& out) {
  // Must stay in step with encode_receipt, which writes these names. The members read as optional
  // are those that get their value later or apply to some kinds of operation.
  return json_reader::read_record(node, "Receipt", json_reader::UnknownFields::reject,
                                  {
                                      json_reader::required("schemaVersion", out.schema_version),
                                      json_reader::required("apiOrigin", out.api_origin),
                                      json_reader::required("accountId", out.account_id),
                                      json_reader::required("projectId", out.project_id),
                                      json_reader::required("operationId", out.operation_id),
                                      json_reader::required("kind", out.kind),
                                      json_reader::optional("resourceId", out.resource_id),
                                      json_reader::optional("taskId", out.task_id),
                                      json_reader::optional("sourceJobId", out.source_job_id),
                                      json_reader::optional("sourceRunId", out.source_run_id),
                                      json_reader::optional("localArtifacts", out.local_artifacts),
                                  });
}

namespace {

// Added as context to each failure of resolve_generation_target, where delivery is the default and
// the user may not have asked for it by an option.
constexpr std::string_view kDefaultTargetHint =
    "default canvas delivery needs a compatible API and target; use --project-id or projects use "
    "PROJECT_ID, or explicitly --no-attach";

// A missing member or one that is not an array gives an empty list, and elements that are not
// strings are dropped. A capability the API does not list properly therefore counts as
// unsupported.
std::vector<std::string> string_list(const json& data, const char* key) {
  std::vector<std::string> out;
  auto it = data.find(key);
  if (it == data.end() || !it->is_array()) return out;
  for (const json& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// Only a JSON true counts; a missing member, null, 1 or "true" all read as false.
bool flag(const json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

// The type is tested before the value, so 1.0 and "1" do not pass as schema version 1.
bool is_integer_one(const json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_number_integer() && it->get<std::int64_t>() == 1;
}

bool string_equals(const json& data, const char* key, std::string_view expected) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A member as JSON text: strings in double quotes, a missing member as null.
std::string json_text(const json& object, const char* key) {
  // A missing member gives the same text as an explicit null, so messages can use the result
  // without a further check.
  if (!object.is_object()) return "null";
  auto it = object.find(key);
  if (it == object.end()) return "null";
  // The replace handler puts U+FFFD in place of bad UTF-8, where the default handler would throw
  // while an error message is being built.
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns a pointer into the attachment, so it holds only while that value lives unchanged. A
// missing status gives nullptr, but a status of null gives a pointer to a JSON null; callers must
// still check the type.
const json* delivery_status(const json& attachment) {
  if (!attachment.is_object()) return nullptr;
  auto delivery = attachment.find("delivery");
  if (delivery == attachment.end() || !delivery->is_object()) return nullptr;
  auto status = delivery->find("status");
  return status == delivery->end() ? nullptr : &*status;
}

Result<bool> file_exists(const fs::path& path) {
  std::error_code ec;
  // A path that does not exist is a plain false and leaves ec clear. Other failures, such as a
  // directory that may not be searched, are returned as errors, so save_delivery_receipt does not
  // take an unreadable receipt for a missing one and write over it.
  bool exists = fs::exists(path, ec);
  if (ec) return os_error(ec.value());
  return exists;
}

ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

Result<ordered_json> artifact_json(const Artifact& a) {
  // File names on disk can hold arbitrary bytes, but JSON strings must be UTF-8. Checking here
  // turns such a path into an ordinary error before anything is serialised.
  if (!is_valid_utf8(a.path)) return Error("path contains invalid UTF-8 characters");
  ordered_json out = ordered_json::object();
  out["path"] = a.path;
  out["kind"] = a.kind;
  out["mime"] = a.mime;
  out["size"] = a.size;
  out["sha256"] = a.sha256;
  out["operationId"] = a.operation_id;
  out["uploadId"] = optional_text(a.upload_id);
  out["chunkSize"] = a.chunk_size ? ordered_json(*a.chunk_size) : ordered_json(nullptr);
  out["uploadedParts"] = a.uploaded_parts;
  out["completing"] = a.completing;
  out["resourceId"] = optional_text(a.resource_id);
  out["admitted"] = a.admitted;
  // The metadata is held as text and parsed back, so it is stored as a nested object and not as a
  // quoted string. The last argument turns parse exceptions off.
  if (a.metadata) out["metadata"] = ordered_json::parse(*a.metadata, nullptr, false);
  return out;
}

// Every receipt change: lock, read, change, write, unlock.
template <class F>
Status update_receipt(const fs::path& path, F&& change) {
  // The guard stays in scope until the write has returned, so two processes that use this helper
  // cannot both read the old receipt and lose one of the changes.
  TRY_ASSIGN(platform::LockGuard lock, platform::lock_file_for_update(path));
  TRY_ASSIGN(Receipt receipt, load_receipt(path));
  // An error from the callback returns before the write, which leaves the receipt on disk as it
  // was. Callbacks can therefore check the loaded receipt first and refuse.
  TRY(change(receipt));
  return write_receipt(path, receipt);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Target and capabilities

Result<std::string> canvas_api_path(std::string_view project_id) {
  // The ID is encoded as one path segment before it is joined, and an encoding failure is returned
  // in place of a path.
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(project_id));
  return "/api/v1/projects/" + segment + "/canvas";
}

Result<CanvasTarget> fetch_canvas_target(const platform::ApiContext& api, const std::optional<std::string>& project_id,
                                         const std::optional<std::string>& operation) {
  // The project is resolved first because the capability URL and the identity check below both
  // need its final ID, which may come from somewhere other than the option.
  TRY_ASSIGN(auto project, platform::resolve_project(api.client, project_id));
  const std::string& resolved = project.first;
  TRY_ASSIGN(std::string account_id, platform::current_account_id(api.client));
  TRY_ASSIGN(std::string canvas, canvas_api_path(resolved));
  Result<json> answer =
      platform::send_api_request(api.client, platform::HttpMethod::Get, canvas + "/delivery-capabilities");
  // Any failure of this request is reported as missing support, with the cause kept underneath.
  // The message can say that no task was created because this step runs ahead of the generation
  // request.
  if (!answer) {
    return std::move(answer).error().context(
        "API does not support backend canvas delivery; no generation task was created");
  }
  TRY_ASSIGN(json data, platform::unwrap_api_envelope(*answer, "canvas delivery capability"));
  // Each condition must hold exactly: schema version 1, backendDelivery true, requiresBrowser
  // false, and the same project echoed back. The contains tests come before the [] lookups because
  // [] on a mutable JSON object would insert a missing member as null.
  if (!data.is_object() || !is_integer_one(data, "schemaVersion") ||
      !(data.contains("backendDelivery") && data["backendDelivery"] == json(true)) ||
      !(data.contains("requiresBrowser") && data["requiresBrowser"] == json(false)) ||
      !string_equals(data, "projectId", resolved)) {
    return Error("API has no compatible backend canvas delivery contract; no generation task was created");
  }
  // Callers with no generation operation pass nullopt and test the list that concerns them on the
  // returned target.
  if (operation && !contains(string_list(data, "generationOperations"), *operation)) {
    return Error("API does not support " + *operation + " delivery; no task was created");
  }
  CanvasTarget target;
  target.project_id = resolved;
  target.output_profiles = string_list(data, "outputProfiles");
  target.media_task_operations = string_list(data, "mediaTaskOperations");
  target.media_job_operations = string_list(data, "mediaJobOperations");
  target.model_functions = string_list(data, "modelFunctions");
  target.image_tools = string_list(data, "imageTools");
  target.workflow_tasks = string_list(data, "workflowTasks");
  target.resource_types = string_list(data, "resourceTypes");
  target.account_id = std::move(account_id);
  // The normalised form is what receipts store and what their directory name is hashed from. Using
  // the raw base URL here would put the receipts of one API in different directories when its URL
  // is spelled differently.
  TRY_ASSIGN(target.api_origin, platform::normalize_api_url(api.client.base_url));
  target.decomposition_runs = flag(data, "decompositionRuns");
  target.local_file_groups = flag(data, "localFileGroups");
  return target;
}

Result<std::optional<CanvasTarget>> resolve_generation_target(const args::CanvasArgs& canvas,
                                                              const platform::ApiContext& api,
                                                              std::string_view operation, bool skip) {
  // An empty optional is a success that means no delivery was wanted, and no request is made. An
  // error means delivery was wanted but is not available, and the caller should stop.
  if (skip || canvas.no_attach) return std::optional<CanvasTarget>{};
  // The operation is passed down so that an unsupported one fails inside the fetch and also gets
  // the hint added below.
  Result<CanvasTarget> target = fetch_canvas_target(api, canvas.project_id, std::string(operation));
  if (!target) return std::move(target).error().context(std::string(kDefaultTargetHint));
  return std::optional<CanvasTarget>(std::move(*target));
}

Result<std::optional<CanvasTarget>> resolve_image_tool_target(const args::CanvasArgs& canvas,
                                                              const platform::ApiContext& api, std::string_view tool) {
  if (canvas.no_attach) return std::optional<CanvasTarget>{};
  TRY_ASSIGN(CanvasTarget target, fetch_canvas_target(api, canvas.project_id, std::nullopt));
  // Image tools have their own capability list, so the general operation check is skipped above
  // and this list decides.
  TRY(require_tool_delivery(target.image_tools, tool));
  return std::optional<CanvasTarget>(std::move(target));
}

Result<std::optional<CanvasTarget>> resolve_model_function_target(const args::CanvasArgs& canvas,
                                                                  const platform::ApiContext& api,
                                                                  std::string_view function, bool skip) {
  if (skip || canvas.no_attach) return std::optional<CanvasTarget>{};
  TRY_ASSIGN(CanvasTarget target, fetch_canvas_target(api, canvas.project_id, std::nullopt));
  // Checked against modelFunctions, not generationOperations: a function listed only among the
  // latter is refused.
  if (!contains(target.model_functions, function)) {
    return Error("API does not support " + std::string(function) + " canvas delivery; no task was created");
  }
  return std::optional<CanvasTarget>(std::move(target));
}

Result<std::optional<CanvasTarget>> resolve_decomposition_target(const args::CanvasArgs& canvas,
                                                                 const platform::ApiContext& api, bool skip) {
  if (skip || canvas.no_attach) return std::optional<CanvasTarget>{};
  TRY_ASSIGN(CanvasTarget target, fetch_canvas_target(api, canvas.project_id, std::nullopt));
  // Decomposition support is a single flag, not a list, and an API that does not send the flag is
  // treated as lacking it.
  if (!target.decomposition_runs) {
    return Error("API does not support decomposition canvas delivery; no run was submitted");
  }
  return std::optional<CanvasTarget>(std::move(target));
}

// Unlike the other resolvers this one has no way to opt out, so it returns a plain target. The
// first unsupported type ends the check, and an empty list of types passes once the target has
// been fetched.
Result<CanvasTarget> resolve_resource_type_target(const args::CanvasArgs& canvas, const platform::ApiContext& api,
                                                  const std::vector<std::string>& types) {
  TRY_ASSIGN(CanvasTarget target, fetch_canvas_target(api, canvas.project_id, std::nullopt));
  for (const std::string& type : types) {
    if (!contains(target.resource_types, type)) {
      return Error("API does not support " + type + " resource delivery; no local files were uploaded");
    }
  }
  return target;
}

Status require_tool_delivery(const std::vector<std::string>& list, std::string_view name) {
  if (contains(list, name)) return ok_status();
  return Error("API does not support " + std::string(name) + " canvas delivery; no task was created");
}

// Takes the bare flag, so it can be called with CanvasTarget::local_file_groups before the costly
// conversion or upload begins.
Status require_file_group_delivery(bool local_file_groups) {
  if (local_file_groups) return ok_status();
  return Error("API does not support local file-group delivery; no conversion or upload was started");
}

// ---------------------------------------------------------------------------------------------
// Recovery receipts

Status validate_operation_id(std::string_view id) {
  // The length test comes first and guards the id[0] access against an empty ID. The ID becomes a
  // file name in delivery_receipt_path, so its length and characters are both limited.
  const bool ok = id.size() >= 8 && id.size() <= 64 && is_ascii_alnum(id[0]) && is_ascii_id(id);
  if (!ok) return Error("invalid canvas operation ID");
  return ok_status();
}

// The prefix has 9 characters and a UUID in its usual form 36, giving 45, within the limit of 64
// set by validate_operation_id.
std::string random_operation_id() { return "delivery-" + uuid_v4(); }

// The same key gives the same ID, so a repeated command finds its earlier receipt. The hash is cut
// to 48 digits because 9 + 48 = 57 fits the limit of 64, while the full 64 digits would make 73.
std::string keyed_operation_id(std::string_view idempotency_key) {
  return "delivery-" + sha256_hex(idempotency_key).substr(0, 48);
}

Result<fs::path> delivery_receipt_path(std::string_view api_origin, std::string_view account_id,
                                       std::string_view operation_id) {
  // Validation must come before the ID is used as a file name, since it is put into the path as it
  // stands. The origin and account are hashed, which gives each a directory name of fixed length
  // without separators.
  TRY(validate_operation_id(operation_id));
  TRY_ASSIGN(fs::path config, platform::resolve_config_dir());
  return config / "deliveries" / sha256_hex(api_origin) / sha256_hex(account_id) /
         (std::string(operation_id) + ".json");
}

Result<std::string> encode_receipt(const Receipt& r) {
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = r.schema_version;
  out["apiOrigin"] = r.api_origin;
  out["accountId"] = r.account_id;
  out["projectId"] = r.project_id;
  out["operationId"] = r.operation_id;
  out["kind"] = r.kind;
  // The resource and task IDs are written as null when unset, whereas the source IDs and the
  // artifacts below are left out. The reader declares all five optional.
  out["resourceId"] = optional_text(r.resource_id);
  out["taskId"] = optional_text(r.task_id);
  if (r.source_job_id) out["sourceJobId"] = *r.source_job_id;
  if (r.source_run_id) out["sourceRunId"] = *r.source_run_id;
  if (r.local_artifacts) {
    ordered_json manifest = ordered_json::object();
    ordered_json files = ordered_json::array();
    for (const Artifact& a : r.local_artifacts->files) {
      // One artifact that cannot be encoded fails the whole receipt, so a manifest is not saved
      // with a file silently missing.
      TRY_ASSIGN(ordered_json entry, artifact_json(a));
      files.push_back(std::move(entry));
    }
    manifest["files"] = std::move(files);
    if (r.local_artifacts->file_group) {
      manifest["fileGroup"] = ordered_json::parse(*r.local_artifacts->file_group, nullptr, false);
    }
    out["localArtifacts"] = std::move(manifest);
  }
  return platform::encode_state_json(out);
}

Result<Receipt> read_receipt(std::string_view text) {
  Receipt receipt;
  // Fills the receipt in place through the read_value overload above; when decoding fails, the
  // partly filled record is dropped and only the error is returned.
  TRY(json_reader::decode_document(text, [&](const json_reader::Node& node) { return read_value(node, receipt); }));
  return receipt;
}

Result<Receipt> load_receipt(const fs::path& path) {
  TRY_ASSIGN(std::string text, read_state_file(path));
  return read_receipt(text);
}

Status write_receipt(const fs::path& path, const Receipt& receipt) {
  // The directories are made first, as the receipt path has two hashed levels that do not exist
  // before the first operation of an account.
  TRY(platform::create_state_dirs(path.parent_path()));
  // Encoding finishes before the file is touched, so a receipt that cannot be encoded leaves the
  // previous one in place.
  Result<std::string> bytes = encode_receipt(receipt);
  if (!bytes) return std::move(bytes).error().context("save " + path.string());
  return platform::replace_file_atomic(path, *bytes).context("save " + path.string());
}

Result<PersistedOperation> save_delivery_receipt(const CanvasTarget& target,
                                                 const std::optional<std::string>& resource_id,
                                                 const std::optional<std::string>& operation_id, std::string_view kind,
                                                 const std::optional<Manifest>& manifest) {
  // A given ID makes the call repeatable; without one, each call starts a new operation with a
  // random ID.
  const std::string id = operation_id ? *operation_id : random_operation_id();
  TRY_ASSIGN(fs::path path, delivery_receipt_path(target.api_origin, target.account_id, id));
  Receipt receipt;
  receipt.api_origin = target.api_origin;
  receipt.account_id = target.account_id;
  receipt.project_id = target.project_id;
  receipt.operation_id = id;
  receipt.kind = std::string(kind);
  receipt.resource_id = resource_id;
  receipt.local_artifacts = manifest;

  // Taken before the existence test, so two processes with the same operation ID cannot both find
  // no receipt and both write one.
  TRY_ASSIGN(platform::LockGuard lock, platform::lock_file_for_update(path));
  TRY_ASSIGN(bool exists, file_exists(path));
  if (exists) {
    TRY_ASSIGN(Receipt existing, load_receipt(path));
    // The comparison covers what identifies the request. Task, run and job IDs and the artifacts
    // are left out, because they may have been recorded since the first attempt.
    bool same = existing.schema_version == 1 && existing.api_origin == receipt.api_origin &&
                existing.account_id == receipt.account_id && existing.project_id == receipt.project_id &&
                existing.operation_id == receipt.operation_id && existing.resource_id == receipt.resource_id &&
                existing.kind == receipt.kind;
    // A different project or kind under the same ID means the ID was reused for something else.
    // Going on would mix two requests in one receipt, so the stored one is kept and the call
    // fails.
    if (!same) {
      return Error("operation receipt belongs to another request; query the original operation");
    }
  } else {
    // Written only when no receipt exists. A matching one stays as it is, with the progress
    // recorded in it, and the manifest passed in is then not used.
    TRY(write_receipt(path, receipt));
  }
  // Shown for new and existing receipts alike, before the caller gets the operation back, so the
  // user already holds the ID if the request that follows is interrupted.
  print_notice("Canvas operation: " + id + "\nRecovery receipt: " + path.string() +
               "\nQuery using canvas operation get --project-id " + target.project_id + " --operation-id " + id +
               ". Do not repeat generation if the request result is unknown.\n");
  lock.release();
  return PersistedOperation{target.project_id, id, path};
}

Result<PersistedOperation> persist_operation_kind(const CanvasTarget& target,
                                                  const std::optional<std::string>& resource_id,
                                                  const std::optional<std::string>& operation_id,
                                                  std::string_view kind) {
  return save_delivery_receipt(target, resource_id, operation_id, kind, std::nullopt);
}

Result<PersistedOperation> persist_operation(const CanvasTarget& target, const std::optional<std::string>& resource_id,
                                             const std::optional<std::string>& operation_id) {
  // The kind follows from the resource ID: with one it is "resource", without one "generation".
  // The kind is part of the match in save_delivery_receipt, so it must be the same on a repeat.
  return persist_operation_kind(target, resource_id, operation_id, resource_id ? "resource" : "generation");
}

Result<std::optional<PersistedOperation>> persist_generation_operation(const std::optional<CanvasTarget>& target) {
  if (!target) return std::optional<PersistedOperation>{};
  TRY_ASSIGN(PersistedOperation op, persist_operation(*target, std::nullopt, std::nullopt));
  return std::optional<PersistedOperation>(std::move(op));
}

Result<std::optional<PersistedOperation>> persist_keyed_operation(const std::optional<CanvasTarget>& target,
                                                                  const std::optional<std::string>& idempotency_key) {
  // With a key, a second run arrives at the same receipt and goes through the match in
  // save_delivery_receipt; without a key, it becomes a separate operation.
  const std::string id = idempotency_key ? keyed_operation_id(*idempotency_key) : random_operation_id();
  if (!target) return std::optional<PersistedOperation>{};
  TRY_ASSIGN(PersistedOperation op, persist_operation(*target, std::nullopt, id));
  return std::optional<PersistedOperation>(std::move(op));
}

Result<std::optional<PersistedOperation>> persist_decomposition_operation(const std::optional<CanvasTarget>& target,
                                                                          std::string_view run_idempotency_key) {
  const std::string id = keyed_operation_id(run_idempotency_key);
  if (!target) return std::optional<PersistedOperation>{};
  // The kind text must remain "decomposition", because record_receipt_run refuses a receipt of any
  // other kind.
  TRY_ASSIGN(PersistedOperation op, persist_operation_kind(*target, std::nullopt, id, "decomposition"));
  return std::optional<PersistedOperation>(std::move(op));
}

// Call this before the body is sent. It replaces a projectId already in the body, so the request
// names the project the receipt was saved for.
void add_canvas_delivery_member(json& body, const std::optional<PersistedOperation>& operation) {
  if (!operation) return;
  body["projectId"] = operation->project_id;
  body["canvasDelivery"] = json{{"operationId", operation->operation_id}};
}

Status record_accepted_generation(const std::optional<PersistedOperation>& operation, const json& answer) {
  if (!operation) return ok_status();
  const json* id = nullptr;
  if (answer.is_object()) {
    auto it = answer.find("id");
    if (it != answer.end() && it->is_string()) id = &*it;
  }
  // The request has been accepted by now, so the error points to the saved operation instead of
  // suggesting another attempt.
  if (!id) {
    return Error("accepted generation has no task ID; recover using the persisted canvas operation ID");
  }
  return record_receipt_task_id(operation->receipt_path, id->get<std::string>());
}

Status record_receipt_task_id(const fs::path& receipt_path, std::string_view task_id) {
  // Overwrites an earlier task ID without comparing, unlike the run and job versions below.
  return update_receipt(receipt_path, [&](Receipt& r) -> Status {
    r.task_id = std::string(task_id);
    return ok_status();
  });
}

Status record_receipt_run(const std::optional<PersistedOperation>& operation, std::string_view run_id) {
  if (!operation) return ok_status();
  return update_receipt(operation->receipt_path, [&](Receipt& r) -> Status {
    // Recording the same run twice is accepted, which lets a repeated command pass. With run A
    // stored, A succeeds again while B is refused and A stays in the file.
    if (r.kind != "decomposition" || (r.source_run_id && *r.source_run_id != run_id)) {
      return Error("decomposition receipt does not match the accepted run; query the original canvas operation");
    }
    r.source_run_id = std::string(run_id);
    return ok_status();
  });
}

Status record_receipt_source_job(const PersistedOperation& operation, std::string_view job_id) {
  return update_receipt(operation.receipt_path, [&](Receipt& r) -> Status {
    // Follows the same rule as record_receipt_run: the first job ID sticks, and a different one
    // later is an error.
    if (r.kind != "media_job" || (r.source_job_id && *r.source_job_id != job_id)) {
      return Error("media job receipt does not match the accepted job; query the original canvas operation");
    }
    r.source_job_id = std::string(job_id);
    return ok_status();
  });
}

Status record_receipt_artifacts(const PersistedOperation& operation, const Manifest& manifest) {
  return update_receipt(operation.receipt_path, [&](Receipt& r) -> Status {
    // The loaded receipt is compared with the operation in hand, so a path that leads to another
    // operation's receipt is not overwritten.
    if (r.kind != "local" || r.project_id != operation.project_id || r.operation_id != operation.operation_id) {
      return Error("local receipt identity mismatch");
    }
    // Replaces the stored manifest as a whole, so the caller must pass every file each time and
    // not just the changed ones.
    r.local_artifacts = manifest;
    return ok_status();
  });
}

// ---------------------------------------------------------------------------------------------
// Attachment status

void sleep_until_next_poll(const WaitSeams& seams, SteadyTime deadline, std::chrono::milliseconds poll_interval) {
  // With 2.4 ms left the cast gives 2 ms and the step below raises it to 3. The shorter of that
  // and the poll interval is slept, so a long interval does not run far past the deadline.
  const SteadyTime now = seams.clock_or_system().now();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  // Round up so a sub-millisecond remainder still reaches the deadline.
  if (deadline - now > left) left += std::chrono::milliseconds(1);
  seams.sleeper_or_system().sleep_for(std::min(poll_interval, left));
}

Status check_attachment_identity(std::string_view base_url, std::string_view project_id, std::string_view operation_id,
                                 json& attachment) {
  // Checked before anything is added, so an answer for another project or operation is never
  // relabelled as this one.
  if (!attachment.is_object() || !is_integer_one(attachment, "schemaVersion") ||
      !string_equals(attachment, "projectId", project_id) || !string_equals(attachment, "operationId", operation_id)) {
    return Error("canvas delivery response identity does not match request");
  }
  // These two members are added locally to the server's answer. The project URL is null when none
  // can be formed, so the member is present either way.
  attachment["apiOrigin"] = std::string(base_url);
  TRY_ASSIGN(std::optional<std::string> url, platform::project_web_url(project_id));
  attachment["projectUrl"] = url ? json(*url) : json(nullptr);
  return ok_status();
}

Result<json> poll_canvas_attachment(const platform::ApiClient& client, const PersistedOperation& operation,
                                    const WaitRule& rule, const WaitSeams& seams) {
  const SteadyTime start = seams.clock_or_system().now();
  // The deadline is fixed once, before the first request, so time spent on requests counts towards
  // the timeout as well as time spent sleeping.
  const SteadyTime deadline = saturating_deadline(start, rule.timeout);
  TRY_ASSIGN(std::string canvas, canvas_api_path(operation.project_id));
  TRY_ASSIGN(std::string operation_segment, platform::encode_api_path_segment(operation.operation_id));
  const std::string path = canvas + "/attachments/" + operation_segment;
  const Progress progress("canvas operation " + operation.operation_id);
  for (;;) {
    // A failed request ends the polling with its error; it is not retried in this loop.
    TRY_ASSIGN(json attachment, platform::request_api_data(client, platform::HttpMethod::Get, path, "canvas delivery"));
    TRY(check_attachment_identity(client.base_url, operation.project_id, operation.operation_id, attachment));
    const json* status = delivery_status(attachment);
    if (!status || !status->is_string()) return Error("invalid canvas delivery state");
    const std::string& text = status->get_ref<const std::string&>();
    progress.update(ProgressUpdate{.status = text});
    if (text == "delivered" || text == "failed") return attachment;
    if (text != "pending") return Error("invalid canvas delivery state");
    // Tested after the answer, so at least one request is made even with a zero timeout. Running
    // out of time is not an error here: the pending attachment is returned and
    // check_delivery_status decides what it means.
    if (!rule.wait || seams.clock_or_system().now() >= deadline) return attachment;
    sleep_until_next_poll(seams, deadline, rule.poll_interval);
  }
}

Status check_delivery_status(const json& attachment, bool require_delivered) {
  const json* status = delivery_status(attachment);
  const bool failed = status && status->is_string() && *status == "failed";
  const bool delivered = status && status->is_string() && *status == "delivered";
  // A failed delivery is an error in both modes. A pending one is an error only when delivery is
  // required, so a call without waiting ends well on "pending".
  if (failed || (require_delivered && !delivered)) {
    const std::string status_text = status ? status->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
    return Error("canvas delivery is " + status_text + "; query/retry operation " +
                 json_text(attachment, "operationId") + " without repeating generation");
  }
  return ok_status();
}

Result<std::optional<json>> report_canvas_delivery(const platform::ApiClient& client,
                                                   const std::optional<PersistedOperation>& operation,
                                                   const WaitRule& rule, const WaitSeams& seams) {
  // Without an operation no request is sent and nothing is printed.
  if (!operation) return std::optional<json>{};
  TRY_ASSIGN(json attachment, poll_canvas_attachment(client, *operation, rule, seams));
  const json* status = delivery_status(attachment);
  const std::string status_text = status ? status->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
  // Printed before the status is judged, so the operation ID needed for recovery is shown for a
  // failed or unfinished delivery too.
  print_notice("Canvas " + operation->operation_id + " in project " + operation->project_id + ": " + status_text +
               "; recover with canvas operation get --operation-id " + operation->operation_id + "\n");
  // Having waited makes delivery a requirement: a wait that ended still pending becomes an error
  // here.
  Status checked = check_delivery_status(attachment, rule.wait);
  // The error carries the attachment as JSON output, so a caller reading the output can still see
  // the state behind the failure.
  if (!checked) return with_json_output(std::move(checked).error(), json{{"canvas", attachment}});
  return std::optional<json>(std::move(attachment));
}

}  // namespace tandrel::delivery
