// Delivery of local files into a project's canvas: the delivery context of a local command, the
// receipt of a "local" operation with one artifact per file (saved before anything is sent), and
// the session handed to local commands. The resumable run itself is in local_operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "args/option_groups.hpp"
#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/local_artifact.hpp"
#include "platform/project_context.hpp"

namespace tandrel::local {
struct LocalDeliveryArgs;
class LocalDeliverySession;
}  // namespace tandrel::local

namespace tandrel::delivery {

struct LocalDeliveryContext {
  platform::ApiContext api;
  CanvasTarget target;
  WaitRule rule;
  WaitSeams seams;
};

// Nothing with --no-attach; otherwise the session, an "image" target and the command's waiting
// options.
Result<std::optional<LocalDeliveryContext>> open_local_delivery(const args::LocalArgs& args);
// The same with the caller's resource types and fixed waiting: 2 s interval, 120 s, no wait.
Result<std::optional<LocalDeliveryContext>> open_default_local_delivery(const args::SessionArgs& session,
                                                                        const args::CanvasArgs& canvas,
                                                                        const std::vector<std::string>& types);
// open_default_local_delivery, then the target must accept local file groups.
Result<std::optional<LocalDeliveryContext>> open_file_group_delivery(const args::SessionArgs& session,
                                                                     const args::CanvasArgs& canvas,
                                                                     const std::vector<std::string>& types);

Result<std::optional<nlohmann::json>> deliver_local_files(const std::optional<LocalDeliveryContext>& context,
                                                          const std::vector<LocalFile>& files);
Result<std::optional<nlohmann::json>> deliver_local_artifacts(const std::optional<LocalDeliveryContext>& context,
                                                              const std::vector<LocalFile>& files,
                                                              const std::optional<nlohmann::ordered_json>& file_group);

// Checks a producing command's file-group manifest against its output directory, completes it
// (MIME types, SHA-256, no provenance or resource IDs) and delivers its members. Nothing without
// a context.
Result<std::optional<nlohmann::json>> validate_file_group(const std::optional<LocalDeliveryContext>& context,
                                                          const std::filesystem::path& output_dir,
                                                          nlohmann::ordered_json group);

// The session handed to local commands for an opened context.
Result<std::shared_ptr<local::LocalDeliverySession>> local_delivery_session(
    std::optional<LocalDeliveryContext> context);

// The delivery of the local image commands: opens the context with the command's options when
// the command runs and delivers its files as one local operation.
local::LocalDeliveryArgs local_delivery_args(const args::LocalArgs& args);
// The same for commands with the fixed waiting of open_default_local_delivery.
local::LocalDeliveryArgs default_local_delivery_args(const args::SessionArgs& session, const args::CanvasArgs& canvas,
                                                     std::vector<std::string> types);

}  // namespace tandrel::delivery
