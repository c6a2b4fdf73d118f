#include "delivery/generation_task.hpp"

#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/utf8.hpp"
#include "output/notice.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;

namespace {

// Only text generation and the speech model are priced by the length of their prompt.
bool counts_characters(const GenerationRequest& request) {
  return request.operation == "text.generate" || request.model_id == "volces_seed_audio_1_0";
}

std::string find_task_advice(std::string_view key, const std::optional<PersistedOperation>& operation) {
  std::string where = "tasks list";
  if (operation) {
    where = "canvas operation get --project-id " + operation->project_id + " --operation-id " +
            operation->operation_id + " or tasks list";
  }
  return "the answer was lost after the request was sent, so the task may have been created; find it with " + where +
         " (idempotency key " + std::string(key) + ") instead of generating again";
}

}  // namespace

Error with_lost_answer_advice(Error error, std::string_view label, std::string_view key,
                              const std::optional<PersistedOperation>& operation) {
  if (platform::answer_lost(error)) error.context(std::string(label) + ": " + find_task_advice(key, operation));
  return error;
}

std::string new_idempotency_key() { return std::string(kIdempotencyKeyPrefix) + uuid_v4(); }

void add_offering_members(json& body, const std::optional<std::string>& offering_key,
                          const std::optional<std::string>& output_profile) {
  if (offering_key) body["offeringKey"] = *offering_key;
  if (output_profile) {
    const std::string_view trimmed = trim_unicode_space(*output_profile);
    if (!trimmed.empty()) body["outputProfile"] = std::string(trimmed);
  }
}

Result<json> generation_quote_body(const GenerationRequest& request) {
  json body = {
      {"schemaVersion", kGenerationRequestSchema},
      {"modelId", request.model_id},
      {"operation", request.operation},
      {"composition", request.composition},
      {"modelInputs", request.model_inputs},
  };
  if (request.output_options) body["outputOptions"] = *request.output_options;
  if (counts_characters(request)) body["characterCount"] = count_code_points(trim_unicode_space(request.prompt));
  if (request.media_references) {
    body["mediaReferenceCount"] = request.media_references->size();
    body["mediaReferences"] = *request.media_references;
  }
  add_offering_members(body, request.offering_key, request.output_profile);
  if (request.binding) TRY(request.binding(body));
  return body;
}

Result<CreatedGeneration> create_generation_task(const platform::ApiClient& client, GenerationRequest request,
                                                 std::string_view label, QuoteOnly quote_only,
                                                 const std::optional<PersistedOperation>& operation) {
  TRY_ASSIGN(json quote_body, generation_quote_body(request));
  TRY_ASSIGN(json quote, platform::request_api_data(client, platform::HttpMethod::Post, "/api/v1/generation/quotes",
                                                    quote_body, "quote"));
  if (quote_only == QuoteOnly::yes) return CreatedGeneration{std::move(quote), std::nullopt};
  const std::string* token = json_string_member(quote, "quoteToken");
  if (token == nullptr) return Error("quote response does not contain quoteToken");

  const json* quoted_references = json_member(quote_body, "mediaReferences");
  json body = {
      {"schemaVersion", kGenerationRequestSchema},
      {"modelId", request.model_id},
      {"operation", request.operation},
      {"idempotencyKey", new_idempotency_key()},
      {"userPrompt", request.prompt},
      {"context",
       {{"textReferences", json::array()},
        {"mediaReferences", quoted_references ? *quoted_references : json::array()}}},
      {"composition", quote_body["composition"]},
      {"modelInputs", quote_body["modelInputs"]},
      {"quoteToken", *token},
  };
  if (request.output_options) body["outputOptions"] = std::move(*request.output_options);
  add_offering_members(body, request.offering_key, request.output_profile);
  if (request.binding) TRY(request.binding(body));
  if (operation) {
    add_canvas_delivery_member(body, operation);
    body["idempotencyKey"] = std::string(kIdempotencyKeyPrefix) + operation->operation_id;
  }
  const std::string key = body["idempotencyKey"].get<std::string>();

  print_notice("Idempotency key: " + key + "\n");
  // Posted once: the transport never repeats a request that creates something, and neither do we.
  auto answer = platform::send_api_request(client, platform::HttpMethod::Post, "/api/v1/generation/tasks", body);
  if (!answer) return with_lost_answer_advice(std::move(answer).error(), label, key, operation);
  TRY_ASSIGN(json task, platform::unwrap_api_envelope(*answer, label));
  const std::string* id = json_string_member(task, "id");
  if (id == nullptr) return Error(std::string(label) + " response does not contain task ID");
  print_notice("Task: " + *id + "\n");
  // After the ID is on standard error, so a failing receipt write never hides it.
  if (operation) TRY(record_receipt_task_id(operation->receipt_path, *id));
  return CreatedGeneration{std::move(quote), std::move(task)};
}

}  // namespace tandrel::delivery
