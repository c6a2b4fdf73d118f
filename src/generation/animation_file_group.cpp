#include "generation/animation_file_group.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/file_group_path.hpp"
#include "common/json_member.hpp"
#include "delivery/file_group.hpp"

namespace tandrel::generation {

using json = nlohmann::json;

bool is_animation_file_group(const json& task) {
  const json* results = json_member(task, "resultResources");
  if (results == nullptr || !results->is_array()) return false;
  for (const json& entry : *results) {
    const json* metadata = json_member(entry, "metadata");
    const json* group = metadata != nullptr ? json_member(*metadata, "fileGroup") : nullptr;
    const json* kind = group != nullptr ? json_member(*group, "kind") : nullptr;
    if (kind != nullptr && *kind == "animation") return true;
  }
  return false;
}

namespace {

bool positive_count(const json* value, std::uint64_t max) {
  return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() >= 1 &&
         value->get<std::uint64_t>() <= max;
}

}  // namespace

// The checks of a server animation file group before any frame is paid for; its frames' resource
// IDs in frame order.
Result<ProcessingPlan> plan_file_group_processing(const platform::ApiClient& client, const json& task) {
  const json* results = json_member(task, "resultResources");
  if (results == nullptr || !results->is_array()) return Error("animation has no owned results");
  if (results->size() != 1) return Error("animation requires one formal file-group root; source task is preserved");
  std::optional<std::string> root;
  for (const char* name : {"resourceId", "id"}) {
    if (const std::string* value = json_string_member((*results)[0], name); value != nullptr && !root) root = *value;
  }
  if (!root) return Error("animation root has no resource ID");

  TRY_ASSIGN(delivery::FileGroup group, delivery::fetch_file_group(client, *root));
  const json& manifest = group.manifest;
  const json* schema = json_member(manifest, "schemaVersion");
  const json* kind = json_member(manifest, "kind");
  if (schema == nullptr || !schema->is_number_integer() || *schema != 1 || kind == nullptr || *kind != "animation") {
    return Error("source is not a supported animation file group");
  }
  const json* animation = json_member(manifest, "animation");
  const json empty = json::object();
  const json& playback = animation != nullptr && animation->is_object() ? *animation : empty;
  const json* loop = json_member(playback, "loop");
  if (!positive_count(json_member(playback, "fps"), 60) ||
      !positive_count(json_member(playback, "width"), 0xFFFFFFFFu) ||
      !positive_count(json_member(playback, "height"), 0xFFFFFFFFu) || loop == nullptr || !loop->is_boolean()) {
    return Error("animation file group has invalid playback metadata");
  }

  const json* files = json_member(manifest, "files");
  if (files == nullptr || !files->is_array()) return Error("animation group has no members");
  std::map<std::string, const json*> members;
  for (const json& member : *files) {
    const std::string* path = json_string_member(member, "path");
    if (path == nullptr) return Error("animation member has no path");
    TRY(check_file_group_path(*path));
    if (!members.emplace(*path, &member).second) return Error("animation group has duplicate paths");
  }
  const std::string* entry_path = json_string_member(manifest, "entryPath");
  if (entry_path == nullptr) return Error("animation group has no entry path");
  auto entry = members.find(*entry_path);
  const std::string* entry_resource =
      entry != members.end() ? json_string_member(*entry->second, "resourceId") : nullptr;
  if (entry_resource == nullptr || *entry_resource != *root)
    return Error("animation file-group root identity mismatch");

  const json* frames = json_member(playback, "frames");
  if (frames == nullptr || !frames->is_array()) return Error("animation group has no frame timings");
  if (frames->empty() || frames->size() > 4095) return Error("animation requires 1..4095 frames");
  ProcessingPlan plan;
  plan.route = ProcessingRoute::file_group;
  plan.source_animation = playback;
  for (const json& frame : *frames) {
    const json* duration = json_member(frame, "durationMs");
    if (duration == nullptr || !duration->is_number() || !(duration->get<double>() > 0) ||
        !std::isfinite(duration->get<double>())) {
      return Error("animation frame has invalid duration");
    }
    const std::string* path = json_string_member(frame, "path");
    if (path == nullptr) return Error("animation frame has no path");
    auto member = members.find(*path);
    if (member == members.end()) return Error("animation frame is missing from its file group");
    const json* role = json_member(*member->second, "role");
    if (role == nullptr || *role != "frame")
      return Error("animation frame points to a preview or non-frame attachment");
    const std::string* resource_id = json_string_member(*member->second, "resourceId");
    if (resource_id == nullptr) return Error("animation frame has no owned resource ID");
    auto resource = group.resources.find(*resource_id);
    if (resource == group.resources.end()) return Error("animation frame resource is unavailable");
    const json& record = resource->second;
    const std::string* mime = json_string_member(record, "mimeType");
    const json* member_mime = json_member(*member->second, "mimeType");
    const bool still = mime != nullptr && (*mime == "image/png" || *mime == "image/webp" || *mime == "image/jpeg");
    if (json_member(record, "type") == nullptr || record["type"] != "image" ||
        json_member(record, "status") == nullptr || record["status"] != "available" || !still ||
        member_mime == nullptr || *member_mime != *mime) {
      return Error("animation frame " + *resource_id + " is not an available still image");
    }
    plan.frames.push_back(FrameSource{*resource_id, std::nullopt});
  }
  return plan;
}

}  // namespace tandrel::generation
