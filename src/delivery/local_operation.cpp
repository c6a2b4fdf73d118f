/*
 * Runs a local operation from its saved receipt, so that an interrupted run can be repeated
 * without redoing recorded work. It takes the work lock, loads the receipt, and on resume
 * verifies, uploads and attaches what is left, with progress written back through one callback. It
 * then queries the attachment state at least once, polls while waiting makes sense, and builds the
 * JSON result.
 */
#include "delivery/local_operation.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/progress.hpp"
#include "delivery/chunk_upload.hpp"
#include "delivery/local_artifact.hpp"
#include "delivery/local_attachment.hpp"
#include "delivery/local_file_group.hpp"
#include "platform/file_lock.hpp"
#include "platform/profiles.hpp"

namespace tandrel::delivery {

namespace fs = std::filesystem;
using json = nlohmann::json;

Result<json> upload_local_artifacts(const platform::ApiContext& api, const PersistedOperation& operation, bool resume,
                                    const WaitRule& rule, const WaitSeams& seams) {
  fs::path work = operation.receipt_path;
  work.replace_extension("local-work");
  // The lock file sits beside the receipt, for example op.local-work for op.json. It is taken
  // before the receipt is loaded, so the manifest read includes what an earlier holder recorded.
  TRY_ASSIGN(platform::LockGuard work_lock, platform::lock_file_for_update(work));
  TRY_ASSIGN(Receipt receipt, load_receipt(operation.receipt_path));
  if (receipt.kind != "local" || receipt.project_id != operation.project_id ||
      receipt.operation_id != operation.operation_id) {
    return Error("local receipt identity mismatch");
  }
  if (!receipt.local_artifacts) {
    return Error("local artifact manifest was not saved; original local files are preserved");
  }
  Manifest manifest = std::move(*receipt.local_artifacts);
  // Captures the manifest by reference, so each call records it as it stands at that moment,
  // including IDs set since the last call.
  const auto record = [&]() { return record_receipt_artifacts(operation, manifest); };
  TRY_ASSIGN(std::optional<std::size_t> entry, find_group_receipt_entry(manifest));

  if (resume) {
    // The files still to be uploaded are all hashed before the first upload, so a changed file
    // stops the run before anything new is sent. Files with a resource ID or already completing
    // are not read again.
    for (const Artifact& a : manifest.files) {
      if (a.resource_id || a.completing) continue;
      TRY_ASSIGN(auto hashed, hash_local_artifact(a.path));
      if (hashed.first != a.size || hashed.second != a.sha256) {
        return Error("local artifact changed since receipt creation: " + a.path +
                     "; restore the original file before retry");
      }
    }
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      if (!manifest.files[i].resource_id) TRY(upload_local_artifact(api.client, manifest.files[i], record));
      if (!manifest.file_group) {
        TRY(attach_local_artifact(api.client, operation.project_id, manifest, i, rule, seams, record));
      }
    }
    // A group is attached through its entry alone, and only after the loop has uploaded its
    // members.
    if (entry) TRY(attach_local_artifact(api.client, operation.project_id, manifest, *entry, rule, seams, record));
  }

  const SteadyTime start = seams.clock_or_system().now();
  const SteadyTime deadline = saturating_deadline(start, rule.timeout);
  LocalDeliveryStatus status;
  const Progress progress("canvas operation " + operation.operation_id);
  for (;;) {
    TRY_ASSIGN(status, query_local_delivery(api.client, operation.project_id, manifest, entry));
    progress.update(ProgressUpdate{.status = status.overall});
    // Running out of time is not an error: the last status seen is reported as it is. A pending
    // status also ends the loop when not everything is admitted.
    if (rule.wait && status.overall == "pending" && seams.clock_or_system().now() < deadline && status.all_admitted) {
      sleep_until_next_poll(seams, deadline, rule.poll_interval);
      continue;
    }
    break;
  }
  TRY_ASSIGN(std::optional<std::string> url, platform::project_web_url(operation.project_id));
  json result{{"schemaVersion", 1},
              {"operationId", operation.operation_id},
              {"projectId", operation.project_id},
              {"apiOrigin", api.client.base_url},
              {"projectUrl", url ? json(*url) : json(nullptr)},
              {"receiptPath", operation.receipt_path.string()},
              {"kind", "local"},
              {"items", std::move(status.items)},
              {"delivery", std::move(status.delivery)},
              {"billing", json{{"status", "not_applicable"}}}};
  work_lock.release();
  return result;
}

}  // namespace tandrel::delivery
