/*
 * Recognises a finished task whose result is an animation file group and turns that group into a
 * processing plan. The small records are lenient views of the manifest in which a wrongly typed
 * member reads as absent, so each requirement is tested by hand after reading. Planning goes from
 * the task to its root resource, then to the fetched group and its manifest, and then follows each
 * playback frame by path to a member and by resource ID to a resource. The first failed check
 * returns an error and no plan.
 */
#include "generation/animation_file_group.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/file_group_path.hpp"
#include "common/json_reader.hpp"
#include "delivery/file_group.hpp"
#include "delivery/task_records.hpp"

namespace tandrel::generation {

using json = nlohmann::json;
namespace jr = json_reader;
using delivery::ResultResource;
using delivery::WholeNumber;

namespace {

// What a result's file-group metadata says the group is.
struct GroupKind {
  std::optional<std::string> kind;
};

// One frame of the manifest's playback, in play order.
struct FrameTiming {
  std::optional<double> duration_ms;
  std::optional<std::string> path;
};

// The manifest's `animation` object: how the frames play.
struct Playback {
  std::optional<WholeNumber> fps;
  std::optional<WholeNumber> width;
  std::optional<WholeNumber> height;
  std::optional<bool> loop;
  std::optional<std::vector<FrameTiming>> frames;
};

// A member of the group, the frames among its attachments.
struct GroupFile {
  std::optional<std::string> path;
  std::optional<std::string> resource_id;
  std::optional<std::string> role;
  std::optional<std::string> mime_type;
};

// The group's manifest as the animation checks read it; `animation` is kept as it came, since
// the processed frames' own manifest is written again from it.
struct AnimationManifest {
  std::optional<WholeNumber> schema_version;
  std::optional<std::string> kind;
  std::optional<json> animation;
  std::optional<std::vector<GroupFile>> files;
  std::optional<std::string> entry_path;
};

Status read_value(const jr::Node& node, GroupKind& out) {
  return jr::read_lenient_record(node, "GroupKind", {jr::lenient("kind", out.kind)});
}

Status read_value(const jr::Node& node, FrameTiming& out) {
  return jr::read_lenient_record(node, "FrameTiming",
                                 {jr::lenient("durationMs", out.duration_ms), jr::lenient("path", out.path)});
}

Status read_value(const jr::Node& node, Playback& out) {
  return jr::read_lenient_record(
      node, "Playback",
      {jr::lenient("fps", out.fps), jr::lenient("width", out.width), jr::lenient("height", out.height),
       jr::lenient("loop", out.loop), jr::lenient("frames", out.frames)});
}

Status read_value(const jr::Node& node, GroupFile& out) {
  return jr::read_lenient_record(node, "GroupFile",
                                 {jr::lenient("path", out.path), jr::lenient("resourceId", out.resource_id),
                                  jr::lenient("role", out.role), jr::lenient("mimeType", out.mime_type)});
}

Status read_value(const jr::Node& node, AnimationManifest& out) {
  return jr::read_lenient_record(node, "AnimationManifest",
                                 {jr::lenient("schemaVersion", out.schema_version), jr::lenient("kind", out.kind),
                                  jr::lenient("animation", out.animation), jr::lenient("files", out.files),
                                  jr::lenient("entryPath", out.entry_path)});
}

// The sign is tested apart because the magnitude is unsigned: -5 has magnitude 5 and would pass
// the range alone. With a maximum of 60, the values 1 and 60 pass, while 0, 61 and an absent value
// fail.
bool positive_count(const std::optional<WholeNumber>& value, std::uint64_t max) {
  return value && !value->negative && value->magnitude >= 1 && value->magnitude <= max;
}

}  // namespace

bool is_animation_file_group(const json& task) {
  const delivery::GenerationTask record = delivery::read_generation_task(task);
  if (!record.result_resources) return false;
  for (const ResultResource& entry : *record.result_resources) {
    if (!entry.metadata || !entry.metadata->file_group) continue;
    // An absent kind is unequal to the string, so a file group of unknown kind is passed over and
    // the next result is tried.
    if (jr::read_answer<GroupKind>(*entry.metadata->file_group).kind == "animation") return true;
  }
  return false;
}

// The checks of a server animation file group before any frame is paid for; its frames' resource
// IDs in frame order.
Result<ProcessingPlan> plan_file_group_processing(const platform::ApiClient& client, const json& task) {
  const std::optional<std::vector<ResultResource>> results = delivery::read_generation_task(task).result_resources;
  if (!results) return Error("animation has no owned results");
  if (results->size() != 1) return Error("animation requires one formal file-group root; source task is preserved");
  const ResultResource& given_root = results->front();
  const std::optional<std::string> root = given_root.resource_id ? given_root.resource_id : given_root.id;
  if (!root) return Error("animation root has no resource ID");

  TRY_ASSIGN(delivery::FileGroup group, delivery::fetch_file_group(client, *root));
  const AnimationManifest manifest = jr::read_answer<AnimationManifest>(group.manifest);
  const bool schema_one =
      manifest.schema_version && !manifest.schema_version->negative && manifest.schema_version->magnitude == 1;
  if (!schema_one || manifest.kind != "animation") return Error("source is not a supported animation file group");
  // An `animation` that is absent or not an object becomes an empty object, so it is refused below
  // as invalid playback, and the plan can only ever carry an object.
  const json playback_given =
      manifest.animation && manifest.animation->is_object() ? *manifest.animation : json::object();
  const Playback playback = jr::read_answer<Playback>(playback_given);
  if (!positive_count(playback.fps, 60) || !positive_count(playback.width, 0xFFFFFFFFu) ||
      !positive_count(playback.height, 0xFFFFFFFFu) || !playback.loop) {
    return Error("animation file group has invalid playback metadata");
  }

  if (!manifest.files) return Error("animation group has no members");
  // Maps each path to its member for the entry and frame lookups below. The pointers lead into
  // `manifest.files`, which is const and outlives the map.
  std::map<std::string, const GroupFile*> members;
  for (const GroupFile& member : *manifest.files) {
    if (!member.path) return Error("animation member has no path");
    TRY(check_file_group_path(*member.path));
    // `emplace` keeps the first member and reports false for a repeated path, which would leave it
    // unclear which resource a frame means.
    if (!members.emplace(*member.path, &member).second) return Error("animation group has duplicate paths");
  }
  if (!manifest.entry_path) return Error("animation group has no entry path");
  auto entry = members.find(*manifest.entry_path);
  // The entry member must carry the same resource ID the group was fetched by; a member without an
  // ID is unequal to it and fails as well.
  if (entry == members.end() || entry->second->resource_id != *root) {
    return Error("animation file-group root identity mismatch");
  }

  if (!playback.frames) return Error("animation group has no frame timings");
  if (playback.frames->empty() || playback.frames->size() > 4095) return Error("animation requires 1..4095 frames");
  // Only the route, the source animation and the frames are set here. `process_animation` takes
  // its default directory from the plan's `output`, so the caller must fill that in first.
  ProcessingPlan plan;
  plan.route = ProcessingRoute::file_group;
  plan.source_animation = playback_given;
  for (const FrameTiming& frame : *playback.frames) {
    // Written as a negated comparison so that NaN, for which every ordering is false, is refused
    // along with zero and negative durations; infinity passes that test and needs the second one.
    if (!frame.duration_ms || !(*frame.duration_ms > 0) || !std::isfinite(*frame.duration_ms)) {
      return Error("animation frame has invalid duration");
    }
    if (!frame.path) return Error("animation frame has no path");
    auto member = members.find(*frame.path);
    if (member == members.end()) return Error("animation frame is missing from its file group");
    const GroupFile& file = *member->second;
    if (file.role != "frame") return Error("animation frame points to a preview or non-frame attachment");
    if (!file.resource_id) return Error("animation frame has no owned resource ID");
    const std::string& resource_id = *file.resource_id;
    auto resource = group.resources.find(resource_id);
    if (resource == group.resources.end()) return Error("animation frame resource is unavailable");
    const ResultResource record = delivery::read_result_resource(resource->second);
    const std::optional<std::string>& mime = record.mime_type;
    const bool still = mime && (*mime == "image/png" || *mime == "image/webp" || *mime == "image/jpeg");
    // The order matters: `still` is false when the resource has no MIME type, so `*mime` is read
    // only when there is one. The manifest's MIME type must also equal the resource's own, so a
    // member listed as image/png whose resource says image/webp is refused.
    if (record.type != "image" || record.status != "available" || !still || file.mime_type != *mime) {
      return Error("animation frame " + resource_id + " is not an available still image");
    }
    // Each playback entry adds one source, even when a path is played again: frames a, b, a give
    // three sources, the first and third with the same resource ID.
    plan.frames.push_back(FrameSource{resource_id, std::nullopt});
  }
  return plan;
}

}  // namespace tandrel::generation
