// Canvas delivery: where a result goes (the project's canvas, checked against the API's delivery
// capabilities), the recovery receipt every canvas operation gets on disk before its first
// creating request, and the attachment status the server reports once it has accepted the work.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "args/option_groups.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "platform/project_context.hpp"

namespace tandrel::delivery {

// ---------------------------------------------------------------------------------------------
// Target and capabilities

struct CanvasTarget {
  std::string project_id;
  std::vector<std::string> output_profiles;
  std::vector<std::string> media_task_operations;
  std::vector<std::string> media_job_operations;
  std::vector<std::string> model_functions;
  std::vector<std::string> image_tools;
  std::vector<std::string> workflow_tasks;
  std::vector<std::string> resource_types;
  std::string account_id;
  std::string api_origin;  // normalize_api_url of the client's base URL
  bool decomposition_runs = false;
  bool local_file_groups = false;
};

// "/api/v1/projects/" + the project ID as a path segment + "/canvas".
Result<std::string> canvas_api_path(std::string_view project_id);

Result<CanvasTarget> fetch_canvas_target(const platform::ApiContext& api, const std::optional<std::string>& project_id,
                                         const std::optional<std::string>& operation);

// Absent when `skip` (quote-only) or --no-attach.
Result<std::optional<CanvasTarget>> resolve_generation_target(const args::CanvasArgs& canvas,
                                                              const platform::ApiContext& api,
                                                              std::string_view operation, bool skip);
Result<std::optional<CanvasTarget>> resolve_image_tool_target(const args::CanvasArgs& canvas,
                                                              const platform::ApiContext& api, std::string_view tool);
Result<std::optional<CanvasTarget>> resolve_model_function_target(const args::CanvasArgs& canvas,
                                                                  const platform::ApiContext& api,
                                                                  std::string_view function, bool skip);
Result<std::optional<CanvasTarget>> resolve_decomposition_target(const args::CanvasArgs& canvas,
                                                                 const platform::ApiContext& api, bool skip);
// The caller has already handled --no-attach.
Result<CanvasTarget> resolve_resource_type_target(const args::CanvasArgs& canvas, const platform::ApiContext& api,
                                                  const std::vector<std::string>& types);

Status require_tool_delivery(const std::vector<std::string>& list, std::string_view name);
Status require_file_group_delivery(bool local_file_groups);

// ---------------------------------------------------------------------------------------------
// Local artifact manifest (the `localArtifacts` of a local receipt)

struct Artifact {
  std::string path;  // canonical absolute path
  std::string kind;  // "image", "model3d" or "file"
  std::string mime;
  std::uint64_t size = 0;
  std::string sha256;
  std::string operation_id;  // "local-" + 48 hex digits
  std::optional<std::string> upload_id;
  std::optional<std::uint64_t> chunk_size;
  std::uint64_t uploaded_parts = 0;
  bool completing = false;
  std::optional<std::string> resource_id;
  bool admitted = false;
  std::optional<std::string> metadata;  // compact JSON object text: {width, height} for images
};

struct Manifest {
  std::vector<Artifact> files;
  std::optional<std::string> file_group;  // compact JSON object text of the group manifest
};

// ---------------------------------------------------------------------------------------------
// Recovery receipts

struct Receipt {
  std::uint32_t schema_version = 1;
  std::string api_origin;
  std::string account_id;
  std::string project_id;
  std::string operation_id;
  std::string kind;  // "generation", "resource", "local", "media_job" or "decomposition"
  std::optional<std::string> resource_id;
  std::optional<std::string> task_id;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_run_id;
  std::optional<Manifest> local_artifacts;
};

struct PersistedOperation {
  std::string project_id;
  std::string operation_id;
  std::filesystem::path receipt_path;
};

Status validate_operation_id(std::string_view id);
// "delivery-" + random UUID v4.
std::string random_operation_id();
// "delivery-" + the first 48 hex digits of SHA-256(key).
std::string keyed_operation_id(std::string_view idempotency_key);

// <config>/deliveries/<sha256(apiOrigin)>/<sha256(accountId)>/<operationId>.json
Result<std::filesystem::path> delivery_receipt_path(std::string_view api_origin, std::string_view account_id,
                                                    std::string_view operation_id);

Result<std::string> encode_receipt(const Receipt& receipt);
Result<Receipt> read_receipt(std::string_view text);
// Reads and decodes the receipt file (I/O and decoding errors unchanged).
Result<Receipt> load_receipt(const std::filesystem::path& path);
// Atomic replacement; callers hold the receipt lock.
Status write_receipt(const std::filesystem::path& path, const Receipt& receipt);

// Creates (or confirms, when the same request already has one) the receipt under its lock and
// prints the three recovery lines on standard error.
Result<PersistedOperation> save_delivery_receipt(const CanvasTarget& target,
                                                 const std::optional<std::string>& resource_id,
                                                 const std::optional<std::string>& operation_id, std::string_view kind,
                                                 const std::optional<Manifest>& manifest);
Result<PersistedOperation> persist_operation_kind(const CanvasTarget& target,
                                                  const std::optional<std::string>& resource_id,
                                                  const std::optional<std::string>& operation_id,
                                                  std::string_view kind);
Result<PersistedOperation> persist_operation(const CanvasTarget& target, const std::optional<std::string>& resource_id,
                                             const std::optional<std::string>& operation_id);
Result<std::optional<PersistedOperation>> persist_generation_operation(const std::optional<CanvasTarget>& target);
Result<std::optional<PersistedOperation>> persist_keyed_operation(const std::optional<CanvasTarget>& target,
                                                                  const std::optional<std::string>& idempotency_key);
Result<std::optional<PersistedOperation>> persist_decomposition_operation(const std::optional<CanvasTarget>& target,
                                                                          std::string_view run_idempotency_key);

// Sets `projectId` and `canvasDelivery: {operationId}` on a request body.
void add_canvas_delivery_member(nlohmann::json& body, const std::optional<PersistedOperation>& operation);

// Records the accepted task's `id`. The caller prints the task ID on standard error first, so a
// failing receipt write never hides it.
Status record_accepted_generation(const std::optional<PersistedOperation>& operation, const nlohmann::json& answer);
Status record_receipt_task_id(const std::filesystem::path& receipt_path, std::string_view task_id);
Status record_receipt_run(const std::optional<PersistedOperation>& operation, std::string_view run_id);
Status record_receipt_source_job(const PersistedOperation& operation, std::string_view job_id);
Status record_receipt_artifacts(const PersistedOperation& operation, const Manifest& manifest);

// ---------------------------------------------------------------------------------------------
// Attachment status

struct WaitRule {
  bool wait = false;
  std::chrono::milliseconds poll_interval{2000};
  std::chrono::milliseconds timeout{120000};
};

// Checks schemaVersion 1 and the IDs, then sets apiOrigin (the client's base URL) and projectUrl.
Status check_attachment_identity(std::string_view base_url, std::string_view project_id, std::string_view operation_id,
                                 nlohmann::json& attachment);

Result<nlohmann::json> poll_canvas_attachment(const platform::ApiClient& client, const PersistedOperation& operation,
                                              const WaitRule& rule, const WaitSeams& seams = {});

Status check_delivery_status(const nlohmann::json& attachment, bool require_delivered);

// Polls, prints the status line, and on a failed check prints {canvas: attachment} on standard
// output before returning the error. Nothing without an operation.
Result<std::optional<nlohmann::json>> report_canvas_delivery(const platform::ApiClient& client,
                                                             const std::optional<PersistedOperation>& operation,
                                                             const WaitRule& rule, const WaitSeams& seams = {});

// Sleeps for the smaller of the interval and what is left until `deadline`.
void sleep_until_next_poll(const WaitSeams& seams, SteadyTime deadline, std::chrono::milliseconds poll_interval);

}  // namespace tandrel::delivery
