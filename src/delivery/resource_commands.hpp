// Chunked upload of one local file as a platform resource. Every step costs a request and a
// completed upload cannot be repeated safely, so an upload receipt is created before anything is
// sent and rewritten after every step: a failed run is inspected, never resubmitted.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/transport.hpp"

namespace tandrel::delivery {

// The largest chunk size the client accepts from the platform: one chunk is held in memory.
inline constexpr std::uint64_t kMaxUploadChunkSize = 64u * 1024u * 1024u;

// Uploads `file` as a resource of `type` ("image", "video", "audio", "model3d", "file"), with the
// receipt created new at `receipt` (an existing one refuses the run before any request). Returns
// the `data` of the completion answer, whose `id` is the new resource.
Result<nlohmann::json> upload_resource_chunked(const platform::ApiClient& client, const std::filesystem::path& file,
                                               std::string_view type, const std::filesystem::path& receipt,
                                               const std::optional<std::string>& mime_type);

// Replaces the receipt atomically with `value` (pretty, keys sorted, no trailing newline), so a
// crash mid-write never leaves a truncated record of a paid upload.
Status rewrite_upload_receipt(const std::filesystem::path& receipt, const nlohmann::json& value);

}  // namespace tandrel::delivery
