// The two paid steps every server-side generation ends in: a quote for the request, then the task
// created with that quote. The task request goes out exactly once, and the identities a user needs
// to find the task again (idempotency key before, task ID after) reach standard error around it.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "platform/transport.hpp"

namespace tandrel::delivery {

// The schema of every generation request body, quote and task alike.
inline constexpr std::string_view kGenerationRequestSchema = "fenhollow.generation_request.v1";

// Every idempotency key the client makes up starts with this, so the platform can tell them apart
// from keys a caller chose.
inline constexpr std::string_view kIdempotencyKeyPrefix = "cli-";

// The fixed prefix followed by a new random UUID version 4.
std::string new_idempotency_key();

// Checks a request body against the published binding chosen for the generation and stamps the
// function and binding IDs into it (the generation layer's apply_published_binding bound to its
// choice). An error leaves the body unchanged.
using BindingStamp = std::function<Status(nlohmann::json& body)>;

// What a generating command asks for; create_generation_task turns it into the quote body and,
// with the quote, into the task body.
struct GenerationRequest {
  // Resolved media references, already without their width and height.
  std::optional<std::vector<nlohmann::json>> media_references;
  nlohmann::json composition;
  nlohmann::json model_inputs;
  std::optional<nlohmann::json> output_options;
  std::string model_id;
  std::string operation;  // "image.generate", "text.generate", ...
  std::string prompt;
  BindingStamp binding;  // empty: neither body is checked against a published endpoint
  std::optional<std::string> offering_key;
  std::optional<std::string> output_profile;
};

// The quote's data (its quoteToken included: print only public_quote_view of it) and, unless the
// call only quoted, the data of the task-creation answer.
struct CreatedGeneration {
  nlohmann::json quote;
  std::optional<nlohmann::json> task;
};

enum class QuoteOnly { no, yes };

// The JSON object posted to the quote endpoint.
Result<nlohmann::json> generation_quote_body(const GenerationRequest& request);

// Quotes the request; unless quote-only, creates the task with the quote (posted once, never
// repeated), announcing "Idempotency key: ..." before and "Task: ..." after on standard error.
// With a canvas operation the key derives from the operation ID, the task carries the canvas
// delivery member, and the task ID is recorded in the operation's receipt. `label` names the
// task request in messages ("create task", "create text task", ...).
Result<CreatedGeneration> create_generation_task(const platform::ApiClient& client, GenerationRequest request,
                                                 std::string_view label, QuoteOnly quote_only,
                                                 const std::optional<PersistedOperation>& operation);

// A creating request whose answer was lost (none arrived, or it was cut short) may have been acted
// on: such an error gets `label` and the advice to find the task by its key (through the canvas
// operation when there is one) instead of paying again; any other error is returned unchanged.
Error with_lost_answer_advice(Error error, std::string_view label, std::string_view key,
                              const std::optional<PersistedOperation>& operation);

// Sets `offeringKey` to a given key unchanged (an empty one too) and `outputProfile` to a given
// profile trimmed, only when the trimmed text is not empty.
void add_offering_members(nlohmann::json& body, const std::optional<std::string>& offering_key,
                          const std::optional<std::string>& output_profile);

}  // namespace tandrel::delivery
