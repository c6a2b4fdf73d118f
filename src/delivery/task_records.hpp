// The platform's answers about paid work, read into records once, where they arrive: a generation
// task, a quote, a media job and the result resources they name. They are read leniently, as
// every reader of them always was (a member of another type reads as absent, unknown members are
// ignored), so reading never fails and each command keeps its own message for what it requires.
// Every record keeps the answer as it came, for the outputs and receipts that pass it on whole.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.hpp"

namespace tandrel::delivery {

// What a sampled frame result adds to its resource.
struct ResourceMetadata {
  std::optional<nlohmann::json> file_group;  // any non-null value marks a file group
  std::optional<double> last_frame_at_seconds;
  std::optional<std::string> last_frame_url;
};

// One result entry of a task or job: a URL text, or an object naming the resource; a resource
// record of its own (an upload's, a file group's) reads the same way.
struct ResultResource {
  nlohmann::json raw;
  std::optional<std::string> text;  // the entry itself, when it is a string
  std::optional<std::string> url;
  std::optional<std::string> cdn_url;
  std::optional<std::string> download_url;
  std::optional<std::string> resource_id;
  std::optional<std::string> id;
  std::optional<std::string> mime_type;
  std::optional<std::string> type;
  std::optional<std::string> status;  // a resource read on its own says whether it is usable yet
  std::optional<ResourceMetadata> metadata;

  // The entry itself when it is a string, else the first of url, cdnUrl and downloadUrl present;
  // nothing when that text is blank (the next member is not tried then).
  std::optional<std::string> entry_url() const;
  // cdnUrl when it is a non-empty string: the only URL owned delivery downloads.
  std::optional<std::string> owned_url() const;
  // resourceId when a non-empty string, else id when a non-empty string.
  std::optional<std::string> owned_id() const;
  bool is_file_group() const { return metadata && metadata->file_group.has_value(); }
  // The member `name` as the answer gave it, whatever its type (null when absent): for records
  // that pass it on unchanged.
  nlohmann::json given(std::string_view name) const;
};

// An integer member of either sign, as a count or a time is shown.
struct WholeNumber {
  bool negative = false;
  std::uint64_t magnitude = 0;

  static bool accepts(const json_reader::Node& node);
  std::string text() const;
};

struct TaskBilling {
  std::optional<std::string> status;
  std::optional<bool> credits_returned;
};

// The `result` member of a task, whose `urls` name results without owned resources.
struct TaskResult {
  std::optional<std::vector<ResultResource>> urls;
};

// A generation task: the data of a task read and of a task-creation answer.
struct GenerationTask {
  nlohmann::json raw;
  std::optional<std::string> id;
  std::optional<std::string> status;
  std::optional<std::string> model_id;
  std::optional<std::string> phase;
  std::optional<WholeNumber> progress;
  std::optional<WholeNumber> created_at;
  std::optional<WholeNumber> updated_at;
  std::optional<TaskBilling> billing;
  std::optional<std::vector<ResultResource>> result_resources;
  std::optional<TaskResult> result;
};

// The data of a quote answer. The token pays for the task and is never shown: print only
// public_quote_view of `raw`.
struct GenerationQuote {
  nlohmann::json raw;
  std::optional<std::string> quote_token;
};

struct PayloadParams {
  std::optional<double> at_seconds;
};

struct InnerPayload {
  std::optional<PayloadParams> params;
};

// The request a media job stores, as far as the frame sample reads it.
struct JobPayload {
  std::optional<InnerPayload> payload;
  std::optional<PayloadParams> params;
  std::optional<double> at_seconds;

  // The requested frame time: payload.params.atSeconds, else params.atSeconds, else atSeconds.
  std::optional<double> requested_seconds() const;
};

struct MediaJob {
  nlohmann::json raw;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string> status;
  std::optional<std::string> error_message;
  std::optional<std::string> last_error;
  std::optional<std::string> error_code;
  std::optional<JobPayload> payload;
  std::optional<std::vector<ResultResource>> result_resources;
  std::optional<ResultResource> resource;
};

Status read_value(const json_reader::Node& node, WholeNumber& out);
Status read_value(const json_reader::Node& node, ResourceMetadata& out);
Status read_value(const json_reader::Node& node, ResultResource& out);
Status read_value(const json_reader::Node& node, TaskBilling& out);
Status read_value(const json_reader::Node& node, TaskResult& out);
Status read_value(const json_reader::Node& node, GenerationTask& out);
Status read_value(const json_reader::Node& node, GenerationQuote& out);
Status read_value(const json_reader::Node& node, PayloadParams& out);
Status read_value(const json_reader::Node& node, InnerPayload& out);
Status read_value(const json_reader::Node& node, JobPayload& out);
Status read_value(const json_reader::Node& node, MediaJob& out);

// The records of decoded answers (any JSON value; one that is not an object has every member
// absent).
GenerationTask read_generation_task(const nlohmann::json& data);
GenerationQuote read_generation_quote(const nlohmann::json& data);
MediaJob read_media_job(const nlohmann::json& data);
ResultResource read_result_resource(const nlohmann::json& entry);

}  // namespace tandrel::delivery
