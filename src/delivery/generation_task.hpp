// The lifecycle of a paid request, the one home of every command that pays: the quote, then the
// one send of the request that creates the task or run (announced by its idempotency key before,
// its lost answer met with the way to find what it created instead of paying again), the ID rule,
// the task notice and the canvas receipt, then the wait and the delivery of the results. The
// request goes out exactly once, and the identities a user needs to find the task again (key
// before, ID after) reach standard error around it. run_paid_task runs a PaidTask from its send
// to its delivered results; run_quoted_task puts the quote before it, and run_generation_task is
// that whole lifecycle for the generation endpoint's own bodies.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/option_groups.hpp"
#include "common/result.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/task_lifecycle.hpp"
#include "delivery/task_records.hpp"
#include "output/command_output.hpp"
#include "platform/transport.hpp"

namespace tandrel::delivery {

// The schema of every generation request body, quote and task alike.
inline constexpr std::string_view kGenerationRequestSchema = "fenhollow.generation_request.v1";

// Every idempotency key the client makes up starts with this, so the platform can tell them apart
// from keys a caller chose.
inline constexpr std::string_view kIdempotencyKeyPrefix = "cli-";

// The fixed prefix followed by a new random UUID version 4.
std::string new_idempotency_key();

// A typed --idempotency-key must hold 1 to 128 bytes, not all blank.
Status check_idempotency_key(const std::optional<std::string>& key);

// The canvas operation of a generation: keyed by a typed key, so the same command run again with
// it finds the receipt it made, else a new one.
Result<std::optional<PersistedOperation>> persist_task_operation(const std::optional<CanvasTarget>& target,
                                                                 const std::optional<std::string>& idempotency_key);

// One argument as a POSIX shell reads it back, so a printed command can be pasted as it is.
std::string shell_word(std::string_view text);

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
  // --idempotency-key as typed; without one the task gets a new key (derived from the canvas
  // operation when there is one).
  std::optional<std::string> idempotency_key;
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
// repeated), announcing its key before and "Task: ..." after on standard error.
// With a canvas operation the key derives from the operation ID, the task carries the canvas
// delivery member, and the task ID is recorded in the operation's receipt. `label` names the
// task request in messages ("create task", "create text task", ...).
Result<CreatedGeneration> create_generation_task(const platform::ApiClient& client, GenerationRequest request,
                                                 std::string_view label, QuoteOnly quote_only,
                                                 const std::optional<PersistedOperation>& operation);

// ---------------------------------------------------------------------------------------------
// The steps every paid command runs

// A line on standard error around one value: `before`, the value, `after`, a newline.
struct NoticeWords {
  std::string before;
  std::string after;
};

// The one quote request of a paid command; `label` names it in messages.
Result<nlohmann::json> post_quote(const platform::ApiClient& client, std::string_view path, const nlohmann::json& body,
                                  std::string_view label);

enum class EmptyToken { refused, taken };

// The quote's token that pays for the task (never shown), or `missing` as the error.
Result<std::string> quote_token(const nlohmann::json& quote, std::string_view missing,
                                EmptyToken empty = EmptyToken::refused);
Result<std::string> quote_token(const GenerationQuote& quote, std::string_view missing,
                                EmptyToken empty = EmptyToken::refused);

// The key notice, written before the request it names is sent, in one wording for every command:
// "Idempotency key: KEY; if this run is interrupted, finish it by running the same command with
// --idempotency-key KEY".
void announce_idempotency_key(std::string_view key);

// What a lost answer of the creating request says.
enum class LostAnswer {
  find_by_key,  // `label`: find the task by its key (through the canvas operation when there is one)
  custom,       // the request's own `lost_advice`, as the new outermost message
  unchanged,    // nothing: the caller's own record already says how to ask again
};

struct PaidRequest {
  std::string path;   // the creating endpoint
  std::string label;  // names the request in messages
  std::string key;    // its idempotency key
  // Announced just before the send, unless the command announced it earlier or the key is one of
  // its own records (a frame of a processing receipt), which its resume reads.
  bool announce_key = true;
  std::optional<PersistedOperation> operation;
  LostAnswer lost = LostAnswer::find_by_key;
  std::string lost_advice;
};

// Announces the key, sends the creating request exactly once and returns its unwrapped data. The
// transport never repeats a request that creates something, and neither does this.
Result<nlohmann::json> send_paid_request(const platform::ApiClient& client, const PaidRequest& request,
                                         const nlohmann::json& body);

// What the creation answer's missing text `id` means.
enum class MissingId {
  observed,        // nothing here: the observation (and the receipt) refuse it
  before_receipt,  // refused before the receipt is touched
  after_receipt,   // refused once the receipt has had its say (its message names the operation)
  shown_unknown,   // "unknown" stands in the notice; the observation refuses it
};

struct TaskWords {
  NoticeWords notice{"Task: ", ""};
  MissingId missing = MissingId::observed;
  std::string missing_message;
  // The answer nests the task under a non-null `task` member (the tool endpoints).
  bool nested = false;
};

// The ID rule and the task notice of a creation answer, then its canvas receipt update; the ID is
// printed before the receipt is touched, so a failing receipt write never hides a paid task.
// Returns the task.
Result<nlohmann::json> accept_created_task(nlohmann::json answer, const std::optional<PersistedOperation>& operation,
                                           const TaskWords& words);

// send_paid_request followed by accept_created_task.
Result<nlohmann::json> create_paid_task(const platform::ApiClient& client, const PaidRequest& request,
                                        const nlohmann::json& body, const TaskWords& words);

// One paid task from its creating request to its delivered results: the request sent once, the
// words of its notices and ID rule, and how the created task is followed (waited for when asked,
// a delivery implying the wait; its owned results delivered when asked). Everything a command
// says differently is data here.
struct PaidTask {
  PaidRequest request;
  TaskWords words;
  ObserveOptions observe;
};

// Following that waits when `wait` and leaves the results to the command.
ObserveOptions wait_only(std::chrono::nanoseconds poll_interval, std::chrono::nanoseconds timeout, bool wait,
                         std::string label = {});

// create_paid_task, then the wait and the delivery that `task.observe` asks for.
Result<ObservedTask> run_paid_task(const platform::ApiClient& client, const PaidTask& task, const nlohmann::json& body,
                                   WaitSeams seams = {});

// The quote a paid command asks for before it pays, as data: where it is posted, the label that
// names it in messages, what an answer without the token that pays for the task is refused with,
// and whether the command stops at the quote (--quote-only).
struct QuoteStep {
  std::string path = "/api/v1/generation/quotes";
  std::string label = "quote";
  std::string missing_token;
  EmptyToken empty = EmptyToken::refused;
  bool only = false;
};

// The task a quote pays for: how it is sent and followed, and the body that carries the token.
struct QuotedRequest {
  PaidTask task;
  nlohmann::json body;
};

// Makes the paid task from the quote's token. It runs only when the command pays, so whatever it
// writes (a canvas receipt) or prints comes after the quote, and nothing of it with --quote-only.
// The quote body is not read again once the quote is posted, so it may take that body over.
using PayForQuote = std::function<Result<QuotedRequest>(std::string token)>;

// A quoted paid task: the public view of its quote, all that is ever shown of the quote (its token
// pays for the task), and the task as followed, none when the command only quoted.
struct QuotedTask {
  nlohmann::json quote;
  std::optional<ObservedTask> task;
};

// The quote step, then (unless only quoted) run_paid_task with what `pay` makes of the token.
Result<QuotedTask> run_quoted_task(const platform::ApiClient& client, const QuoteStep& quote,
                                   const nlohmann::json& quote_body, const PayForQuote& pay, WaitSeams seams = {});

// The whole lifecycle of a task of the generation endpoint: the quote of `request`, then (unless
// `quote_only`) the task created with it as create_generation_task creates it, waited for and
// delivered as `observe` asks.
Result<QuotedTask> run_generation_task(const platform::ApiClient& client, GenerationRequest request,
                                       std::string_view label, QuoteOnly quote_only,
                                       const std::optional<PersistedOperation>& operation,
                                       const ObserveOptions& observe, WaitSeams seams = {});

// The output of a generation whose results the lifecycle delivered: the public quote alone when
// only quoted; else the canvas report (waited for when the task was) and, with --json, {task,
// taskId, quote, path, canvas}, or the text "{kind} generation succeeded. Task: ID" with the saved
// path, or "{kind} generation task created: ID".
Result<CommandOutput> delivered_generation_output(const platform::ApiClient& client, QuotedTask run,
                                                  const std::optional<PersistedOperation>& operation,
                                                  const args::TaskOutputArgs& out, std::string_view kind);

// Sets `offeringKey` to a given key unchanged (an empty one too) and `outputProfile` to a given
// profile trimmed, only when the trimmed text is not empty.
void add_offering_members(nlohmann::json& body, const std::optional<std::string>& offering_key,
                          const std::optional<std::string>& output_profile);

}  // namespace tandrel::delivery
