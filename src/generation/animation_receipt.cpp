#include "generation/animation_receipt.hpp"

#include <cstdio>
#include <map>

#include "common/file_io.hpp"
#include "common/json_member.hpp"
#include "common/json_reader.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/references.hpp"

namespace tandrel::generation {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

}  // namespace

std::string route_name(ProcessingRoute route) {
  switch (route) {
    case ProcessingRoute::file_group:
      return "file-group";
    case ProcessingRoute::frames:
      return "frames";
    case ProcessingRoute::video:
      return "video";
  }
  return "frames";
}

std::optional<ProcessingRoute> route_of(std::string_view name) {
  for (ProcessingRoute route : {ProcessingRoute::file_group, ProcessingRoute::frames, ProcessingRoute::video}) {
    if (route_name(route) == name) return route;
  }
  return std::nullopt;
}

std::string frame_stem(std::size_t n) {
  char name[32];
  std::snprintf(name, sizeof name, "frame-%04zu", n);
  return name;
}

std::string frame_file(std::size_t n, std::string_view format) { return frame_stem(n) + "." + std::string(format); }

Result<json> new_processing_receipt(const std::string& api_origin, const ProcessingPlan& plan) {
  json frames = json::array();
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < plan.frames.size(); ++i) {
    const FrameSource& source = plan.frames[i];
    json entry = {{"frame", i + 1}, {"status", "planned"}};
    if (source.resource_id) entry["sourceResourceId"] = *source.resource_id;
    if (source.file) {
      TRY_ASSIGN(std::string sha, delivery::hash_file_sha256(*source.file));
      entry["sourceFile"] = fs::absolute(*source.file).string();
      entry["sourceSha256"] = sha;
      if (seen.count(sha)) {
        entry["reusedFromSha256"] = sha;
        frames.push_back(std::move(entry));
        continue;
      }
      seen[sha] = i;
    }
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
  if (plan.route == ProcessingRoute::video) receipt["fps"] = plan.fps;
  if (plan.staging) receipt["staging"] = fs::absolute(*plan.staging).string();
  return receipt;
}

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
  if (output) receipt["output"] = output->string();
  return receipt;
}

bool awaits_workflow(const json& receipt) {
  const json* workflow = json_member(receipt, "workflow");
  return !receipt.contains("route") && workflow != nullptr && workflow->is_object();
}

Status plan_into_receipt(json& receipt, const ProcessingPlan& plan) {
  TRY_ASSIGN(json planned, new_processing_receipt(receipt.value("apiOrigin", ""), plan));
  planned["workflow"] = receipt["workflow"];
  receipt = std::move(planned);
  return ok_status();
}

Status check_processing_receipt(const json& receipt, const fs::path& path, const std::string& api_origin) {
  const auto invalid = [&] { return Error("not an animation processing receipt: " + path.string()); };
  if (!receipt.is_object() || receipt.value("schemaVersion", "") != kProcessingReceiptSchema ||
      !json_string_member(receipt, "format") || !receipt.contains("frames") || !receipt["frames"].is_array()) {
    return invalid();
  }
  if (awaits_workflow(receipt)) {
    // Its request is sent again as it stands: an object holding the key it was first sent with.
    const json& workflow = receipt["workflow"];
    const json* body = json_member(workflow, "body");
    if (body == nullptr || !body->is_object() || !json_string_member(*body, "idempotencyKey") ||
        (workflow.contains("taskId") && !json_string_member(workflow, "taskId")) ||
        (receipt.contains("output") && !json_string_member(receipt, "output")) || !receipt["frames"].empty()) {
      return invalid();
    }
  } else if (!route_of(receipt.value("route", "")) || !json_string_member(receipt, "output")) {
    return invalid();
  }
  for (const json& entry : receipt["frames"]) {
    if (!entry.is_object() || !json_string_member(entry, "status")) return invalid();
  }
  // The tasks and resources it names live on one platform.
  if (receipt.value("apiOrigin", "") != api_origin) {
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

json post_process_records(const json& receipt) {
  // A server file group's receipt entries as they stand; for a frame list and a video's frames,
  // the finished tool task and the result of each frame (a repeated video frame, the result it
  // shares).
  const ProcessingRoute route = *route_of(receipt["route"].get<std::string>());
  if (route == ProcessingRoute::file_group) return receipt["frames"];
  json records = json::array();
  for (const json& entry : receipt["frames"]) {
    json record = {{"frame", entry["frame"]}, {"url", entry.value("url", json())}};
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
