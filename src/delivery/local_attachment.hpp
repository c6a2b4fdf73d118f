// Asking a project's canvas to attach the uploaded files of a local operation, and reading back
// where each attachment stands. Each file (or a file group through its entry) has its own
// attachment, keyed by the artifact's operation ID.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "platform/transport.hpp"

namespace tandrel::delivery {

// "/api/v1/projects/{p}/canvas/attachments/{op}", both as path segments.
Result<std::string> canvas_attachment_path(std::string_view project_id, std::string_view operation_id);
Status check_local_attachment_identity(const nlohmann::json& answer, std::string_view project_id,
                                       std::string_view operation_id);

// Attaches artifact `index` once its resource (or, for a file group, every member's) is usable;
// an artifact the canvas already admitted is retried instead. `record` saves the receipt once the
// canvas admitted it.
Status attach_local_artifact(const platform::ApiClient& client, const std::string& project_id, Manifest& manifest,
                             std::size_t index, const WaitRule& rule, const WaitSeams& seams,
                             const std::function<Status()>& record);

// The attachment state of every artifact; a file group reports its members once, through the
// entry (`entry`).
struct LocalDeliveryStatus {
  nlohmann::json items;
  nlohmann::json delivery;  // {status, resourceIds, nodeIds}
  std::string overall;      // "delivered", "pending" or "failed"
  bool all_admitted = false;
};
Result<LocalDeliveryStatus> query_local_delivery(const platform::ApiClient& client, const std::string& project_id,
                                                 const Manifest& manifest, const std::optional<std::size_t>& entry);

}  // namespace tandrel::delivery
