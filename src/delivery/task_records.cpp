/*
 * Turns JSON answers into typed records and settles small questions about them, such as which URL
 * or time applies. Each read_value overload fills one type from its JSON members, and nested types
 * have overloads of their own. The functions at the end are the way in for a whole answer and also
 * keep its raw JSON, so members without a field can still be looked up.
 */
#include "delivery/task_records.hpp"

#include "common/ascii_text.hpp"
#include "common/json_member.hpp"

namespace tandrel::delivery {

namespace jr = json_reader;
using json = nlohmann::json;

namespace {

// Treats an empty string like a missing one. There is no trimming, so a single space still counts
// as text.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

// The record of an answer, keeping the answer as it came.
template <class Record>
Record read_kept(const json& data) {
  // raw is set after reading, as read_answer returns a fresh record. A GenerationTask read as an
  // item of a larger record does not pass through here, and its read_value sets no raw.
  Record record = jr::read_answer<Record>(data);
  record.raw = data;
  return record;
}

}  // namespace

// The first present member wins, in the order text, url, cdnUrl, downloadUrl, and only then comes
// the blank test: url "" beside a filled cdnUrl gives nullopt, not the cdnUrl.
std::optional<std::string> ResultResource::entry_url() const {
  const std::optional<std::string>& chosen = text ? text : url ? url : cdn_url ? cdn_url : download_url;
  if (!chosen || trim_ascii_space(*chosen).empty()) return std::nullopt;
  return chosen;
}

// Looks at cdnUrl alone; unlike entry_url it does not fall back to url or downloadUrl.
std::optional<std::string> ResultResource::owned_url() const { return non_empty(cdn_url); }

// An empty resourceId falls through to id: "" and "r7" give "r7".
std::optional<std::string> ResultResource::owned_id() const {
  if (auto chosen = non_empty(resource_id)) return chosen;
  return non_empty(id);
}

json ResultResource::given(std::string_view name) const { return member_or_null(raw, name); }

// The innermost value wins: payload.params, then params, then the top level. The tests ask for
// presence, so an inner 0 beats an outer 2.5.
std::optional<double> JobPayload::requested_seconds() const {
  if (payload && payload->params && payload->params->at_seconds) return payload->params->at_seconds;
  if (params && params->at_seconds) return params->at_seconds;
  return at_seconds;
}

// Must name the same kinds that read_value below can store.
bool WholeNumber::accepts(const jr::Node& node) {
  return node.kind() == jr::Kind::unsigned_integer || node.kind() == jr::Kind::signed_integer;
}

std::string WholeNumber::text() const { return (negative ? "-" : "") + std::to_string(magnitude); }

// Sign and magnitude are stored apart, so the full unsigned 64-bit range and the negative signed
// values fit in one type.
Status read_value(const jr::Node& node, WholeNumber& out) {
  if (node.kind() == jr::Kind::unsigned_integer) {
    out = WholeNumber{false, node.unsigned_value()};
  } else if (node.kind() == jr::Kind::signed_integer) {
    // For -5 the cast gives 2^64 - 5, and 0 minus that wraps around to the magnitude 5.
    const std::int64_t value = node.signed_value();
    // Unsigned negation, so that the most negative value has its magnitude too.
    out = value < 0 ? WholeNumber{true, 0 - static_cast<std::uint64_t>(value)}
                    : WholeNumber{false, static_cast<std::uint64_t>(value)};
  } else {
    return jr::invalid_type(node, "an integer");
  }
  return ok_status();
}

Status read_value(const jr::Node& node, ResourceMetadata& out) {
  return jr::read_lenient_record(
      node, "ResourceMetadata",
      {jr::lenient("fileGroup", out.file_group), jr::lenient("lastFrameAtSeconds", out.last_frame_at_seconds),
       jr::lenient("lastFrameUrl", out.last_frame_url)});
}

Status read_value(const jr::Node& node, ResultResource& out) {
  out.raw = jr::to_generic(node);
  // An entry may be a bare string instead of an object. It goes into text, which entry_url prefers
  // over the URL members.
  if (node.is_string()) out.text = node.string();
  return jr::read_lenient_record(
      node, "ResultResource",
      {jr::lenient("url", out.url), jr::lenient("cdnUrl", out.cdn_url), jr::lenient("downloadUrl", out.download_url),
       jr::lenient("resourceId", out.resource_id), jr::lenient("id", out.id), jr::lenient("mimeType", out.mime_type),
       jr::lenient("type", out.type), jr::lenient("status", out.status), jr::lenient("metadata", out.metadata)});
}

Status read_value(const jr::Node& node, TaskBilling& out) {
  return jr::read_lenient_record(
      node, "TaskBilling", {jr::lenient("status", out.status), jr::lenient("creditsReturned", out.credits_returned)});
}

Status read_value(const jr::Node& node, TaskResult& out) {
  return jr::read_lenient_record(node, "TaskResult", {jr::lenient("urls", out.urls)});
}

Status read_value(const jr::Node& node, GenerationTask& out) {
  return jr::read_lenient_record(
      node, "GenerationTask",
      {jr::lenient("id", out.id), jr::lenient("status", out.status), jr::lenient("modelId", out.model_id),
       jr::lenient("phase", out.phase), jr::lenient("progress", out.progress), jr::lenient("createdAt", out.created_at),
       jr::lenient("updatedAt", out.updated_at), jr::lenient("billing", out.billing),
       jr::lenient("resultResources", out.result_resources), jr::lenient("result", out.result)});
}

Status read_value(const jr::Node& node, GenerationQuote& out) {
  return jr::read_lenient_record(node, "GenerationQuote", {jr::lenient("quoteToken", out.quote_token)});
}

Status read_value(const jr::Node& node, PayloadParams& out) {
  return jr::read_lenient_record(node, "PayloadParams", {jr::lenient("atSeconds", out.at_seconds)});
}

Status read_value(const jr::Node& node, InnerPayload& out) {
  return jr::read_lenient_record(node, "InnerPayload", {jr::lenient("params", out.params)});
}

Status read_value(const jr::Node& node, JobPayload& out) {
  return jr::read_lenient_record(node, "JobPayload",
                                 {jr::lenient("payload", out.payload), jr::lenient("params", out.params),
                                  jr::lenient("atSeconds", out.at_seconds)});
}

// The three error members stay separate, since media_job_failure picks the first one that is not
// blank.
Status read_value(const jr::Node& node, MediaJob& out) {
  return jr::read_lenient_record(
      node, "MediaJob",
      {jr::lenient("id", out.id), jr::lenient("type", out.type), jr::lenient("status", out.status),
       jr::lenient("errorMessage", out.error_message), jr::lenient("lastError", out.last_error),
       jr::lenient("errorCode", out.error_code), jr::lenient("payload", out.payload),
       jr::lenient("resultResources", out.result_resources), jr::lenient("resource", out.resource)});
}

GenerationTask read_generation_task(const json& data) { return read_kept<GenerationTask>(data); }
GenerationQuote read_generation_quote(const json& data) { return read_kept<GenerationQuote>(data); }
MediaJob read_media_job(const json& data) { return read_kept<MediaJob>(data); }
ResultResource read_result_resource(const json& entry) { return read_kept<ResultResource>(entry); }

}  // namespace tandrel::delivery
