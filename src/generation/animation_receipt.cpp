/*
 * Builds, checks, finds and reads back the JSON record from which a stopped run is continued. A
 * record either starts planned, with a `route` and its frames, or starts waiting on a workflow or
 * a video, with no `route` and an empty `frames` array; plan_into_receipt turns the second kind
 * into the first. Reading has two layers: check_processing_receipt refuses a wrong shape, and the
 * Stored types then pick members out leniently. Callers hold the JSON and store it themselves,
 * since nothing here writes a file.
 */
#include "generation/animation_receipt.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/json_reader.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/references.hpp"

namespace tandrel::generation {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace jr = json_reader;

}  // namespace

Status read_value(const jr::Node& node, StoredClip& out) {
  return jr::read_lenient_record(
      node, "StoredClip",
      {jr::lenient("durationSeconds", out.duration_seconds), jr::lenient("performanceTier", out.performance_tier),
       jr::lenient("ratio", out.ratio), jr::lenient("resolution", out.resolution),
       jr::lenient("generateAudio", out.generate_audio)});
}

Status read_value(const jr::Node& node, StoredReference& out) {
  return jr::read_lenient_record(node, "StoredReference",
                                 {jr::lenient("file", out.file), jr::lenient("resource", out.resource)});
}

Status read_value(const jr::Node& node, StoredVideoInputs& out) {
  return jr::read_lenient_record(node, "StoredVideoInputs",
                                 {jr::lenient("model", out.model), jr::lenient("prompt", out.prompt),
                                  jr::lenient("clip", out.clip), jr::lenient("references", out.references)});
}

Status read_value(const jr::Node& node, StoredVideo& out) {
  return jr::read_lenient_record(node, "StoredVideo",
                                 {jr::lenient("inputs", out.inputs), jr::lenient("idempotencyKey", out.idempotency_key),
                                  jr::lenient("taskId", out.task_id), jr::lenient("quote", out.quote)});
}

Status read_value(const jr::Node& node, StoredRequestKey& out) {
  return jr::read_lenient_record(node, "StoredRequestKey", {jr::lenient("idempotencyKey", out.idempotency_key)});
}

Status read_value(const jr::Node& node, StoredWorkflow& out) {
  return jr::read_lenient_record(node, "StoredWorkflow",
                                 {jr::lenient("body", out.body), jr::lenient("taskId", out.task_id)});
}

// The member names must stay those the three new_..._receipt builders write. A name changed on one
// side only would read as absent here, with no error to show it.
Status read_value(const jr::Node& node, StoredReceipt& out) {
  return jr::read_lenient_record(
      node, "StoredReceipt",
      {jr::lenient("apiOrigin", out.api_origin), jr::lenient("route", out.route), jr::lenient("format", out.format),
       jr::lenient("output", out.output), jr::lenient("overwrite", out.overwrite), jr::lenient("fps", out.fps),
       jr::lenient("staging", out.staging), jr::lenient("fixedCrop", out.fixed_crop), jr::lenient("width", out.width),
       jr::lenient("height", out.height), jr::lenient("sourceAnimation", out.source_animation),
       jr::lenient("workflow", out.workflow), jr::lenient("video", out.video)});
}

// The key is not kept beside the body but read out of it, so the key reported and the key sent
// again cannot differ.
std::optional<std::string> StoredWorkflow::key() const {
  if (!body) return std::nullopt;
  return jr::read_answer<StoredRequestKey>(*body).idempotency_key;
}

// Also used on receipts that have not been checked, as receipt_matches does, so an empty member
// here can mean either absent or of the wrong type.
StoredReceipt read_stored_receipt(const json& receipt) { return jr::read_answer<StoredReceipt>(receipt); }

std::string route_name(ProcessingRoute route) {
  switch (route) {
    case ProcessingRoute::file_group:
      return "file-group";
    case ProcessingRoute::frames:
      return "frames";
    case ProcessingRoute::video:
      return "video";
  }
  // Reached only by a value outside the enumerators; it gives every path a return.
  return "frames";
}

// Tries route_name on each route, so the spellings live in one place. A new route must be added to
// this list too, or check_processing_receipt will refuse its receipts. An empty name matches none,
// which that check relies on when `route` is missing.
std::optional<ProcessingRoute> route_of(std::string_view name) {
  for (ProcessingRoute route : {ProcessingRoute::file_group, ProcessingRoute::frames, ProcessingRoute::video}) {
    if (route_name(route) == name) return route;
  }
  return std::nullopt;
}

// Pads to at least four digits and never cuts: 7 gives "frame-0007", 12345 gives "frame-12345".
// The longest 64-bit number has 20 digits, so the name takes 27 bytes with its terminator and fits
// the buffer.
std::string frame_stem(std::size_t n) {
  char name[32];
  std::snprintf(name, sizeof name, "frame-%04zu", n);
  return name;
}

std::string frame_file(std::size_t n, std::string_view format) { return frame_stem(n) + "." + std::string(format); }

// Only local frames are compared by content. For files A, B, A, frames 1 and 2 get keys, and frame
// 3 gets `reusedFromSha256` with A's hash and no key. Two frames with the same resource ID still
// get a key each. A file that cannot be hashed fails the whole plan, so no partial receipt is
// returned.
Result<json> new_processing_receipt(const std::string& api_origin, const ProcessingPlan& plan) {
  json frames = json::array();
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < plan.frames.size(); ++i) {
    const FrameSource& source = plan.frames[i];
    json entry = {{"frame", i + 1}, {"status", "planned"}};
    if (source.resource_id) entry["sourceResourceId"] = *source.resource_id;
    if (source.file) {
      TRY_ASSIGN(std::string sha, delivery::hash_file_sha256(*source.file));
      // Made absolute so that a resume started from another working directory still finds the same
      // file.
      entry["sourceFile"] = fs::absolute(*source.file).string();
      entry["sourceSha256"] = sha;
      if (seen.count(sha)) {
        entry["reusedFromSha256"] = sha;
        frames.push_back(std::move(entry));
        continue;
      }
      seen[sha] = i;
    }
    // Reached only by frames that need a task of their own; the repeated ones have left the loop
    // turn above.
    entry["idempotencyKey"] = delivery::new_idempotency_key();
    frames.push_back(std::move(entry));
  }
  json receipt = {{"apiOrigin", api_origin},
                  {"format", plan.format},
                  {"frames", std::move(frames)},
                  {"output", plan.output.string()},
                  {"overwrite", plan.overwrite},
                  {"route", route_name(plan.route)},
                  {"schemaVersion", kProcessingReceiptSchema},
                  {"sourceAnimation", plan.source_animation},
                  {"sourceTaskId", plan.source_task_id}};
  // Other routes do not take the plan's rate: a file group's timing travels in `sourceAnimation`.
  if (plan.route == ProcessingRoute::video) receipt["fps"] = plan.fps;
  if (plan.staging) receipt["staging"] = fs::absolute(*plan.staging).string();
  return receipt;
}

// Leaves `route` out on purpose, because its absence is what awaits_workflow looks for. The status
// is "submitting" from the start, so a receipt saved before the request already says that it may
// have been sent.
Result<json> new_workflow_receipt(const std::string& api_origin, const json& workflow_body, std::string_view format,
                                  const std::optional<fs::path>& output, bool overwrite) {
  json receipt = {{"apiOrigin", api_origin},
                  {"format", format},
                  {"frames", json::array()},
                  {"overwrite", overwrite},
                  {"schemaVersion", kProcessingReceiptSchema},
                  {"sourceAnimation", nullptr},
                  {"sourceTaskId", nullptr},
                  {"workflow", {{"body", workflow_body}, {"status", "submitting"}}}};
  // Without a typed output the member is missing, not null. The check accepts that while the
  // workflow is awaited, but a planned receipt must have an output.
  if (output) receipt["output"] = output->string();
  return receipt;
}

// Planning keeps the `workflow` member, so its presence alone proves nothing; it is the `route`
// added by planning that ends the wait.
bool awaits_workflow(const json& receipt) {
  const json* workflow = json_member(receipt, "workflow");
  return !receipt.contains("route") && workflow != nullptr && workflow->is_object();
}

// Like the workflow form, it has no `route` until its frames are planned. Width and height are
// written from unsigned values, and the check accepts nothing else on the way back.
json new_video_receipt(const std::string& api_origin, const VideoReceiptInputs& in) {
  return json{{"apiOrigin", api_origin},
              {"fixedCrop", in.fixed_crop},
              {"format", in.format},
              {"fps", in.fps},
              {"frames", json::array()},
              {"height", in.height},
              {"output", in.output.string()},
              {"overwrite", in.overwrite},
              {"schemaVersion", kProcessingReceiptSchema},
              {"sourceAnimation", nullptr},
              {"sourceTaskId", nullptr},
              {"staging", fs::absolute(in.staging).string()},
              {"video", {{"idempotencyKey", in.idempotency_key}, {"inputs", in.generation}, {"status", "submitting"}}},
              {"width", in.width}};
}

bool awaits_video(const json& receipt) {
  const json* video = json_member(receipt, "video");
  return !receipt.contains("route") && video != nullptr && video->is_object();
}

// Still gives the key after planning, because plan_into_receipt carries `workflow` and `video`
// over. If a receipt held both, the workflow's key would win.
std::string receipt_request_key(const json& receipt) {
  const StoredReceipt stored = read_stored_receipt(receipt);
  if (std::optional<std::string> key = stored.workflow ? stored.workflow->key() : std::nullopt) return *key;
  if (stored.video && stored.video->idempotency_key) return *stored.video->idempotency_key;
  return {};
}

namespace {

// The receipt at `path` holds the key and the output, as far as it can be read.
bool receipt_matches(const fs::path& path, const std::optional<fs::path>& output, std::string_view key) {
  // Any failure counts as no match: a missing file, one over 64 MiB (67,108,864 bytes), or text
  // that is not JSON. One damaged directory therefore does not stop the search through its
  // neighbours.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto text = read_input_file(path, 64u << 20, "processing receipt exceeds 64 MiB");
  if (!text) return false;
  auto receipt = json_reader::parse_generic(*text);
  // The empty key is ruled out first, since receipt_request_key gives an empty string for receipts
  // without a request; otherwise an empty `key` would match all of those.
  if (key.empty() || !receipt || !receipt->is_object() || receipt_request_key(*receipt) != key) return false;
  // Paths are compared as text, so `out` and `./out` are different outputs. A receipt without an
  // output never matches a typed one.
  const std::string* stored = json_string_member(*receipt, "output");
  return !output || (stored != nullptr && *stored == output->string());
}

}  // namespace

std::optional<fs::path> find_receipt_with_key(const fs::path& parent, const std::optional<fs::path>& output,
                                              std::string_view key) {
  // A finished run's receipt lies at a known place, so it is tried before the parent directory is
  // searched.
  if (output && receipt_matches(*output / kProcessingReceiptName, output, key)) return *output / kProcessingReceiptName;
  std::vector<fs::path> found;
  // An error while listing ends the loop quietly, and whatever was found up to then still counts.
  std::error_code ec;
  for (fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Joined to `parent` as given, not taken from the iterator, so an empty parent yields `name`
    // and not `./name`.
    const fs::path dir = parent / it->path().filename();
    if (!dir.filename().string().starts_with("tandrel-cli-animation-stage-")) {
      // Without a typed output the finished frames went to a directory of the run's own choosing
      // beside the staging.
      if (!output && receipt_matches(dir / kProcessingReceiptName, output, key)) {
        found.push_back(dir / kProcessingReceiptName);
      }
      continue;
    }
    // A server animation's receipt lies in its staging directory, a generated video's one level down.
    for (const fs::path& receipt : {dir / kProcessingReceiptName, dir / "processed" / kProcessingReceiptName}) {
      if (receipt_matches(receipt, output, key)) found.push_back(receipt);
    }
  }
  if (found.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes repeated runs pick the same receipt when several
  // match.
  std::sort(found.begin(), found.end());
  return found.front();
}

// Builds a whole new receipt and replaces the old one last, so a failed plan leaves `receipt`
// untouched. Members the plan does not write are dropped, such as a video receipt's `fixedCrop`,
// `width` and `height`, so callers must read them before this call.
Status plan_into_receipt(json& receipt, const ProcessingPlan& plan) {
  TRY_ASSIGN(json planned, new_processing_receipt(read_stored_receipt(receipt).api_origin.value_or(""), plan));
  // Kept so that find_receipt_with_key can still recognise the receipt by its request's key.
  for (const char* kept : {"workflow", "video"}) {
    if (receipt.contains(kept)) planned[kept] = receipt[kept];
  }
  receipt = std::move(planned);
  return ok_status();
}

// Goes from the common members to those of the receipt's state, then to each frame, and compares
// the API last, so that refusal is given only for a well-formed receipt.
Status check_processing_receipt(const json& receipt, const fs::path& path, const std::string& api_origin) {
  const auto invalid = [&] { return Error("not an animation processing receipt: " + path.string()); };
  // A receipt is the user's file and may have been edited: every member read below with a default
  // must have the default's type, or reading it would throw instead of refusing the receipt.
  const auto absent_or = [](const json& object, const char* key, bool (json::*is)() const noexcept) {
    const json* value = json_member(object, key);
    return value == nullptr || (value->*is)();
  };
  // The order of the tests matters: operator[] on a const object must not be used with a missing
  // key, so each member's presence is proved before it is indexed.
  if (!receipt.is_object() || !json_string_member(receipt, "schemaVersion") ||
      receipt["schemaVersion"] != kProcessingReceiptSchema || !json_string_member(receipt, "format") ||
      !receipt.contains("frames") || !receipt["frames"].is_array() ||
      !absent_or(receipt, "apiOrigin", &json::is_string) || !absent_or(receipt, "route", &json::is_string) ||
      !absent_or(receipt, "overwrite", &json::is_boolean) || !absent_or(receipt, "fps", &json::is_number)) {
    return invalid();
  }
  if (awaits_workflow(receipt)) {
    // Its request is sent again as it stands: an object holding the key it was first sent with.
    const json& workflow = receipt["workflow"];
    const json* body = json_member(workflow, "body");
    // `taskId` may be absent, as the platform may not have answered before the run stopped, but if
    // present it must be a string. Frames must be empty because they are planned only after the
    // wait.
    if (body == nullptr || !body->is_object() || !json_string_member(*body, "idempotencyKey") ||
        (workflow.contains("taskId") && !json_string_member(workflow, "taskId")) ||
        (receipt.contains("output") && !json_string_member(receipt, "output")) || !receipt["frames"].empty()) {
      return invalid();
    }
  } else if (awaits_video(receipt)) {
    // Its video generation runs again from its inputs, under the key it was first sent with.
    const json& video = receipt["video"];
    const json* inputs = json_member(video, "inputs");
    // `clip` and `references` may be absent. Width and height must be unsigned integers, so -1 and
    // 1.5 are both refused.
    if (inputs == nullptr || !inputs->is_object() || !json_string_member(*inputs, "model") ||
        !absent_or(*inputs, "clip", &json::is_object) || !absent_or(*inputs, "references", &json::is_array) ||
        !json_string_member(*inputs, "prompt") || !json_string_member(video, "idempotencyKey") ||
        (video.contains("taskId") && !json_string_member(video, "taskId")) || !json_string_member(receipt, "output") ||
        !json_string_member(receipt, "staging") || !json_string_member(receipt, "fixedCrop") ||
        !receipt.contains("fps") || !receipt["fps"].is_number() || !receipt.contains("width") ||
        !receipt["width"].is_number_unsigned() || !receipt.contains("height") ||
        !receipt["height"].is_number_unsigned() || !receipt["frames"].empty()) {
      return invalid();
    }
  } else if (const auto route = route_of(receipt.value("route", ""));
             !route || !json_string_member(receipt, "output")) {
    // A missing or unknown `route` ends here, including when `workflow` or `video` is present but
    // is not an object.
    return invalid();
  } else if (*route == ProcessingRoute::file_group) {
    // The group's own animation manifest is written again from it at the end.
    const json* source = json_object_member(receipt, "sourceAnimation");
    if (source == nullptr || !absent_or(*source, "fps", &json::is_number)) return invalid();
  }
  for (const json& entry : receipt["frames"]) {
    // Only `status` is required: a frame that is still planned has no `taskId` or `file` yet.
    if (!entry.is_object() || !json_string_member(entry, "status") || !absent_or(entry, "file", &json::is_string) ||
        !absent_or(entry, "taskId", &json::is_string) || !absent_or(entry, "sourceSha256", &json::is_string)) {
      return invalid();
    }
  }
  // The tasks and resources it names live on one platform.
  if (receipt.value("apiOrigin", "") != api_origin) {
    // A receipt without `apiOrigin` reads as the empty string and so is refused for any named API.
    return Error("processing receipt belongs to API " + receipt.value("apiOrigin", "") + ", not " + api_origin);
  }
  return ok_status();
}

Result<json> read_processing_receipt(const std::string& api_origin, const fs::path& path) {
  TRY_ASSIGN(std::string text,
             read_input_file(path, 64u << 20, "processing receipt exceeds 64 MiB").context("read processing receipt"));
  TRY_ASSIGN(json receipt, json_reader::parse_generic(text).context("decode processing receipt"));
  TRY(check_processing_receipt(receipt, path, api_origin));
  return receipt;
}

// Call it only with a checked receipt whose frames are planned: the route is dereferenced without
// a test, and a waiting receipt has none.
json post_process_records(const json& receipt) {
  // A server file group's receipt entries as they stand; for a frame list and a video's frames,
  // the finished tool task and the result of each frame (a repeated video frame, the result it
  // shares).
  const ProcessingRoute route = *route_of(*read_stored_receipt(receipt).route);
  if (route == ProcessingRoute::file_group) return receipt["frames"];
  json records = json::array();
  for (const json& entry : receipt["frames"]) {
    // A member the entry lacks is reported as null, so the record keeps the same shape.
    json record = {{"frame", entry["frame"]}, {"url", entry.value("url", json())}};
    // If video frame 3 repeats frame 1, its record holds its number, its `url` and the shared
    // hash, but no `task`, since none was made for it.
    if (route == ProcessingRoute::video && entry.contains("reusedFromSha256")) {
      record["reusedFromSha256"] = entry["reusedFromSha256"];
    } else {
      record["task"] = entry.value("task", json());
      if (route == ProcessingRoute::frames) {
        record["key"] = "remove-background";
        record["sourceResourceId"] = entry.value("sourceResourceId", json());
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Adds only the options that were given. Free text goes through shell_word, so a path with a space
// stays one argument when the line is pasted.
std::string resume_command(const fs::path& receipt, const ResumeOptions& resume) {
  using delivery::shell_word;
  std::string line = "tandrel-cli image animation-resume --receipt " + shell_word(receipt.string());
  if (resume.canvas.no_attach) line += " --no-attach";
  if (resume.canvas.project_id) line += " --project-id " + shell_word(*resume.canvas.project_id);
  if (resume.session.session_file) line += " --session-file " + shell_word(resume.session.session_file->string());
  if (resume.session.api.api_url) line += " --api-url " + shell_word(*resume.session.api.api_url);
  return line;
}

}  // namespace tandrel::generation
