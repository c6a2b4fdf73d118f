// A finished server animation as the background removal takes it: whether its result is an
// animation file group, and the checks of that group (playback, members, entry, every frame an
// available still image) before any frame is paid for.
#pragma once

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "generation/animation_receipt.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {

// The task lists a result whose file-group metadata says "animation".
bool is_animation_file_group(const nlohmann::json& task);

// The file-group route's plan: the source animation and its frames' resource IDs in frame order.
Result<ProcessingPlan> plan_file_group_processing(const platform::ApiClient& client, const nlohmann::json& task);

}  // namespace tandrel::generation
