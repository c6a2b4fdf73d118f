/*
 * Builds the bodies for quoting and creating a generation task, sends them, and carries the
 * created task on to its wait, delivery and printed result. Control runs from the quote body to
 * the quote's token, into the task body, then through send_paid_request and accept_created_task to
 * the observation. run_generation_task covers that path by handing run_quoted_task a callback that
 * builds the paid request, while create_generation_task does the same steps itself and stops once
 * the task exists. The key is announced before the paying request and the task ID printed before
 * the canvas receipt is updated; both orders keep the task findable when a later step fails.
 */
#include "delivery/generation_task.hpp"

#include <algorithm>
#include <cctype>

#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "delivery/task_records.hpp"
#include "output/notice.hpp"
#include "output/public_output.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;

namespace {

// The answer of a tool endpoint, which nests the task it created.
struct ToolAnswer {
  // Unset when the answer has no usable `task`; accept_created_task then treats the answer itself
  // as the task.
  std::optional<json> task;
};

Status read_value(const json_reader::Node& node, ToolAnswer& out) {
  return json_reader::read_lenient_record(node, "ToolAnswer", {json_reader::lenient("task", out.task)});
}

// Only text generation and the speech model are priced by the length of their prompt.
bool counts_characters(const GenerationRequest& request) {
  return request.operation == "text.generate" || request.model_id == "volces_seed_audio_1_0";
}

// Names the most direct lookup available: the canvas operation when one was persisted, with the
// task list as the fallback, otherwise the task list alone. The key is quoted in both cases.
std::string find_task_advice(std::string_view key, const std::optional<PersistedOperation>& operation) {
  std::string where = "tasks list";
  if (operation) {
    where = "canvas operation get --project-id " + operation->project_id + " --operation-id " +
            operation->operation_id + " or tasks list";
  }
  return "the answer was lost after the request was sent, so the task may have been created; find it with " + where +
         " (idempotency key " + std::string(key) + ") instead of generating again";
}

// A creating request whose answer was lost (none arrived, or it was cut short) may have been acted
// on: such an error gets `label` and the advice to find the task by its key (through the canvas
// operation when there is one) instead of paying again; any other error is returned unchanged.
Error with_lost_answer_advice(Error error, std::string_view label, std::string_view key,
                              const std::optional<PersistedOperation>& operation) {
  if (platform::answer_lost(error)) error.context(std::string(label) + ": " + find_task_advice(key, operation));
  return error;
}

}  // namespace

Result<json> post_quote(const platform::ApiClient& client, std::string_view path, const json& body,
                        std::string_view label) {
  return platform::request_api_data(client, platform::HttpMethod::Post, path, body, label);
}

Result<std::string> quote_token(const json& quote, std::string_view missing, EmptyToken empty) {
  return quote_token(read_generation_quote(quote), missing, empty);
}

// An absent token is refused in either mode; `empty` decides only about a token that is present
// but "". With EmptyToken::taken that empty string is returned as a success.
Result<std::string> quote_token(const GenerationQuote& quote, std::string_view missing, EmptyToken empty) {
  if (!quote.quote_token || (empty == EmptyToken::refused && quote.quote_token->empty())) {
    return Error(std::string(missing));
  }
  return *quote.quote_token;
}

// The key appears twice: as it is for reading, and through shell_word in the command, so a key
// with spaces or quotes can still be pasted.
void announce_idempotency_key(std::string_view key) {
  print_notice("Idempotency key: " + std::string(key) +
               "; if this run is interrupted, finish it by running the same command with --idempotency-key " +
               shell_word(key) + "\n");
}

// Leaves a word bare only if it is not empty and each character is on the short list; anything
// else is put in single quotes, so empty text becomes ''.
std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    // The cast matters because isalnum is undefined for negative values, which bytes above 127
    // have where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_-./:@%+=,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string word = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

Status check_idempotency_key(const std::optional<std::string>& key) {
  // No key at all passes. Trimming serves only the blank test; the length counts the bytes as
  // typed, so 127 letters with a space at each end make 129 and are refused.
  if (key && (trim_unicode_space(*key).empty() || key->size() > 128)) {
    return Error("idempotency key must contain 1..128 bytes");
  }
  return ok_status();
}

// The key is checked first, so a bad one fails before either persisting call runs.
Result<std::optional<PersistedOperation>> persist_task_operation(const std::optional<CanvasTarget>& target,
                                                                 const std::optional<std::string>& idempotency_key) {
  TRY(check_idempotency_key(idempotency_key));
  if (idempotency_key) return persist_keyed_operation(target, idempotency_key);
  return persist_generation_operation(target);
}

// Holds the single send of a paying request, with no loop around it. A failed send gets advice
// according to `request.lost`, while an answer that did arrive goes to the envelope check and
// never gets the lost-answer advice.
Result<json> send_paid_request(const platform::ApiClient& client, const PaidRequest& request, const json& body) {
  // Must come before the send: if the process dies while waiting, the key is already on the user's
  // screen.
  if (request.announce_key) announce_idempotency_key(request.key);
  auto answer = platform::send_api_request(client, platform::HttpMethod::Post, request.path, body);
  if (!answer) {
    Error error = std::move(answer).error();
    if (request.lost == LostAnswer::find_by_key) {
      return with_lost_answer_advice(std::move(error), request.label, request.key, request.operation);
    }
    // LostAnswer::unchanged matches neither branch, so its error passes through as it came, as
    // does any error that is not a lost answer.
    if (request.lost == LostAnswer::custom && platform::answer_lost(error)) error.context(request.lost_advice);
    return error;
  }
  return platform::unwrap_api_envelope(*answer, request.label);
}

// Applies the missing-ID rule at three points: before the notice, in the notice, and after the
// receipt. With MissingId::observed a missing ID prints nothing and raises no error here, and the
// task is returned for the observation to judge.
Result<json> accept_created_task(json answer, const std::optional<PersistedOperation>& operation,
                                 const TaskWords& words) {
  json task = std::move(answer);
  if (words.nested) {
    // The nested task is a separate copy read out of the answer, so it can be moved over the
    // answer it came from.
    if (std::optional<json> nested = json_reader::read_answer<ToolAnswer>(task).task) task = std::move(*nested);
  }
  const std::optional<std::string> id = read_generation_task(task).id;
  if (!id && words.missing == MissingId::before_receipt) return Error(words.missing_message);
  if (id) {
    print_notice(words.notice.before + *id + words.notice.after + "\n");
  } else if (words.missing == MissingId::shown_unknown) {
    print_notice(words.notice.before + "unknown" + words.notice.after + "\n");
  }
  // Reached without an ID too, unless the rule is before_receipt; an error from the receipt then
  // comes ahead of the missing-ID message below.
  TRY(record_accepted_generation(operation, task));
  if (!id && words.missing == MissingId::after_receipt) return Error(words.missing_message);
  return task;
}

Result<json> create_paid_task(const platform::ApiClient& client, const PaidRequest& request, const json& body,
                              const TaskWords& words) {
  TRY_ASSIGN(json answer, send_paid_request(client, request, body));
  return accept_created_task(std::move(answer), request.operation, words);
}

// Sets these four fields and leaves the rest of ObserveOptions at their defaults.
ObserveOptions wait_only(std::chrono::nanoseconds poll_interval, std::chrono::nanoseconds timeout, bool wait,
                         std::string label) {
  ObserveOptions observe;
  observe.poll_interval = poll_interval;
  observe.timeout = timeout;
  observe.label = std::move(label);
  observe.wait = wait;
  return observe;
}

// The observation starts only from a task that was accepted, so a failed creation returns before
// any waiting begins.
Result<ObservedTask> run_paid_task(const platform::ApiClient& client, const PaidTask& task, const json& body,
                                   WaitSeams seams) {
  TRY_ASSIGN(json created, create_paid_task(client, task.request, body, task.words));
  return observe_generation_task(client, created, task.observe, seams);
}

std::string new_idempotency_key() { return std::string(kIdempotencyKeyPrefix) + uuid_v4(); }

void add_offering_members(json& body, const std::optional<std::string>& offering_key,
                          const std::optional<std::string>& output_profile) {
  if (offering_key) body["offeringKey"] = *offering_key;
  if (output_profile) {
    const std::string_view trimmed = trim_unicode_space(*output_profile);
    // A profile of blanks alone adds no member, whereas an empty offering key is still sent.
    if (!trimmed.empty()) body["outputProfile"] = std::string(trimmed);
  }
}

// Also the source for the later task body, which copies composition, model inputs and media
// references from here, so the task asks for what was quoted.
Result<json> generation_quote_body(const GenerationRequest& request) {
  json body = {
      {"schemaVersion", kGenerationRequestSchema},
      {"modelId", request.model_id},
      {"operation", request.operation},
      {"composition", request.composition},
      {"modelInputs", request.model_inputs},
  };
  if (request.output_options) body["outputOptions"] = *request.output_options;
  // Counts code points of the trimmed prompt, not bytes: " héllo " gives 5, though its letters
  // take 6 bytes in UTF-8.
  if (counts_characters(request)) body["characterCount"] = count_code_points(trim_unicode_space(request.prompt));
  // A list that is given but empty still sends a count of 0 and an empty array; only an absent
  // list leaves both members out.
  if (request.media_references) {
    body["mediaReferenceCount"] = request.media_references->size();
    body["mediaReferences"] = *request.media_references;
  }
  add_offering_members(body, request.offering_key, request.output_profile);
  // Runs last, so the binding sees the finished quote body; its error stops the command before the
  // quote is requested.
  if (request.binding) TRY(request.binding(body));
  return body;
}

namespace {

// The task body of a generation request with the quote's token: the quoted composition, model
// inputs and media references, the key derived from the canvas operation unless one was typed.
Result<json> generation_task_body(GenerationRequest request, const json& quote_body, std::string token,
                                  const std::optional<PersistedOperation>& operation) {
  const json* quoted_references = json_member(quote_body, "mediaReferences");
  // Starts with a random key that the steps below may replace. The prompt goes out as typed,
  // although the quote counted its trimmed form.
  json body = {
      {"schemaVersion", kGenerationRequestSchema},
      {"modelId", request.model_id},
      {"operation", request.operation},
      {"idempotencyKey", new_idempotency_key()},
      {"userPrompt", request.prompt},
      {"context",
       {{"textReferences", json::array()},
        {"mediaReferences", quoted_references ? *quoted_references : json::array()}}},
      {"composition", quote_body.at("composition")},
      {"modelInputs", quote_body.at("modelInputs")},
      {"quoteToken", std::move(token)},
  };
  if (request.output_options) body["outputOptions"] = std::move(*request.output_options);
  add_offering_members(body, request.offering_key, request.output_profile);
  // Sees the body before the canvas member and the final key are put in, so moving this call would
  // change what the binding checks.
  if (request.binding) TRY(request.binding(body));
  if (operation) {
    add_canvas_delivery_member(body, operation);
    // Derived from the operation, so the same operation gives the same key again: an ID of "op-7"
    // yields "cli-op-7".
    body["idempotencyKey"] = std::string(kIdempotencyKeyPrefix) + operation->operation_id;
  }
  // Comes last so that a typed key wins over both others; it is used exactly as typed, without the
  // prefix.
  if (request.idempotency_key) body["idempotencyKey"] = *request.idempotency_key;
  return body;
}

PaidRequest generation_paid_request(std::string_view label, const json& body,
                                    const std::optional<PersistedOperation>& operation) {
  return PaidRequest{.path = "/api/v1/generation/tasks",
                     .label = std::string(label),
                     .key = body.at("idempotencyKey").get<std::string>(),
                     .operation = operation};
}

TaskWords generation_task_words(std::string_view label) {
  // An answer without a task ID is refused before the canvas receipt is touched, under a message
  // that begins with the caller's label.
  return TaskWords{.missing = MissingId::before_receipt,
                   .missing_message = std::string(label) + " response does not contain task ID"};
}

// Only an absent token is refused for this endpoint; an empty one is passed on into the task body.
QuoteStep generation_quote(QuoteOnly quote_only) {
  return QuoteStep{.missing_token = "quote response does not contain quoteToken",
                   .empty = EmptyToken::taken,
                   .only = quote_only == QuoteOnly::yes};
}

}  // namespace

// Posts the quote and, unless told to stop there, calls `pay` exactly once with the token. An
// error from `pay` ends the run before anything is paid.
Result<QuotedTask> run_quoted_task(const platform::ApiClient& client, const QuoteStep& quote, const json& quote_body,
                                   const PayForQuote& pay, WaitSeams seams) {
  TRY_ASSIGN(json answer, post_quote(client, quote.path, quote_body, quote.label));
  // Only the public view is kept for the result; the token is read from the raw answer below.
  QuotedTask quoted{public_quote_view(answer), std::nullopt};
  // Returns before the token is looked for, so a quote without one is still a valid result when
  // only quoting.
  if (quote.only) return quoted;
  TRY_ASSIGN(std::string token, quote_token(answer, quote.missing_token, quote.empty));
  TRY_ASSIGN(QuotedRequest paid, pay(std::move(token)));
  TRY_ASSIGN(quoted.task, run_paid_task(client, paid.task, paid.body, seams));
  return quoted;
}

Result<CreatedGeneration> create_generation_task(const platform::ApiClient& client, GenerationRequest request,
                                                 std::string_view label, QuoteOnly quote_only,
                                                 const std::optional<PersistedOperation>& operation) {
  // Checked before the quote is posted, so a bad key costs no request.
  TRY(check_idempotency_key(request.idempotency_key));
  TRY_ASSIGN(json quote_body, generation_quote_body(request));
  const QuoteStep step = generation_quote(quote_only);
  TRY_ASSIGN(json quote, post_quote(client, step.path, quote_body, step.label));
  if (step.only) return CreatedGeneration{std::move(quote), std::nullopt};
  TRY_ASSIGN(std::string token, quote_token(quote, step.missing_token, step.empty));
  // The request is given up here, its last use; `quote_body` stays, since the task body copies
  // from it.
  TRY_ASSIGN(json body, generation_task_body(std::move(request), quote_body, std::move(token), operation));
  TRY_ASSIGN(json task, create_paid_task(client, generation_paid_request(label, body, operation), body,
                                         generation_task_words(label)));
  return CreatedGeneration{std::move(quote), std::move(task)};
}

Result<QuotedTask> run_generation_task(const platform::ApiClient& client, GenerationRequest request,
                                       std::string_view label, QuoteOnly quote_only,
                                       const std::optional<PersistedOperation>& operation,
                                       const ObserveOptions& observe, WaitSeams seams) {
  TRY(check_idempotency_key(request.idempotency_key));
  TRY_ASSIGN(json quote_body, generation_quote_body(request));
  // Moves `request` out of this function, so the callback can be called only once, and holds
  // references to locals, so it must not outlive this call. run_quoted_task keeps to both.
  const PayForQuote pay = [&](std::string token) -> Result<QuotedRequest> {
    TRY_ASSIGN(json body, generation_task_body(std::move(request), quote_body, std::move(token), operation));
    PaidTask task{generation_paid_request(label, body, operation), generation_task_words(label), observe};
    return QuotedRequest{std::move(task), std::move(body)};
  };
  return run_quoted_task(client, generation_quote(quote_only), quote_body, pay, seams);
}

// Reports the canvas delivery first, then picks JSON or text. An error from that report replaces
// the normal output, even though the task itself exists.
Result<CommandOutput> delivered_generation_output(const platform::ApiClient& client, QuotedTask run,
                                                  const std::optional<PersistedOperation>& operation,
                                                  const args::TaskOutputArgs& out, std::string_view kind) {
  if (!run.task) return json_output(std::move(run.quote));
  ObservedTask& observed = *run.task;
  // Asking for a download or an output path implies waiting, so the canvas report waits in those
  // cases without --wait.
  const WaitRule rule{out.wait || out.download || out.output.has_value(), out.poll_interval.to_millis(),
                      out.timeout.to_millis()};
  TRY_ASSIGN(std::optional<json> canvas, report_canvas_delivery(client, operation, rule));
  if (out.json) {
    return json_output(json{{"task", std::move(observed.task)},
                            {"taskId", observed.id},
                            {"quote", std::move(run.quote)},
                            {"path", observed.saved ? json(observed.saved->string()) : json(nullptr)},
                            {"canvas", canvas ? std::move(*canvas) : json(nullptr)}});
  }
  const std::string name(kind);
  // The wording depends on whether a file was saved, so a run that saved nothing reads as
  // "created" even if it waited.
  if (observed.saved) {
    return text_output(name + " generation succeeded. Task: " + observed.id +
                       "\nSaved to: " + observed.saved->string() + "\n");
  }
  return text_output(name + " generation task created: " + observed.id + "\n");
}

}  // namespace tandrel::delivery
