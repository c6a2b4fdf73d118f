/*
 * Sends API requests and turns the answers into JSON or errors. A JSON request passes through
 * send_impl, which chooses between one call and a retry loop for resources that are not ready,
 * then through the token refresh, and ends in a single HTTP exchange. Raw bodies join at the
 * refresh step and skip both the readiness loop and the filtering of function errors. The refresh
 * sends its own request back through this code, with a client that has no session file, which ends
 * the recursion. Failures after which the server may still have acted carry the kind answer_lost.
 */
#include "platform/transport.hpp"

#include "common/ascii_text.hpp"
#include "common/clock.hpp"
#include "common/function_ids.hpp"
#include "common/json_member.hpp"
#include "common/outside_text.hpp"
#include "output/notice.hpp"
#include "platform/api_answer.hpp"
#include "platform/session_store.hpp"
#include "platform/token_refresh.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tandrel::platform {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The result points into the answer and is valid only as long as that answer lives and is not
// moved from. It is null when there is no error object or no string code.
const std::string* error_code(const json& answer) {
  const json* error = json_object_member(answer, "error");
  return error ? json_string_member(*error, "code") : nullptr;
}

// "CODE, request ID" as quoted in every failure text.
std::string code_and_request(const json& answer) {
  const std::string* code = error_code(answer);
  std::string out = code ? quote_outside(*code) : "UNKNOWN";
  if (const std::string* request_id = json_string_member(answer, "requestId")) {
    out += ", request ";
    out += quote_outside(*request_id);
  }
  return out;
}

// Deepest nesting of arrays and objects, counted without building anything.
bool nesting_within(std::string_view text, int limit) {
  // Brackets inside strings must not count, so the scan tracks quotes. In [{"a":"]"}] the depth
  // reaches 2 and the quoted bracket changes nothing; with a limit of 1 the scan stops at the
  // brace.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string, while the quote after an escaped backslash does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // Surplus closing brackets can take the depth below zero. That needs no test here, because
        // the parser that runs next rejects such text at that bracket.
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::string position_of(std::string_view text, std::size_t byte) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < text.size() && i < byte; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

ApiClient::ApiClient() = default;
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;
ApiClient::~ApiClient() = default;

std::shared_ptr<const TransportSeams> default_transport_seams() {
  // Built once, on first use, and shared by the clients that bring no seams of their own. C++
  // makes this initialization thread-safe.
  static const auto seams = std::make_shared<const TransportSeams>(TransportSeams{
      WaitSeams{},
      [] { return now_unix_ms(); },
      [](const std::string& line) { print_notice(line + "\n"); },
  });
  return seams;
}

// ---------------------------------------------------------------------------------------------
// Client, URLs, encoding

Result<ApiClient> create_api_client(std::string_view base_url, std::optional<std::string> token,
                                    std::shared_ptr<const TransportSeams> seams) {
  std::string_view trimmed = trim_ascii_space(base_url);
  bool http_scheme = trimmed.starts_with("https://") || trimmed.starts_with("http://");
  if (!http_scheme || trimmed.find_first_of("?#@") != std::string_view::npos) {
    return Error("--api-url must be an absolute HTTP(S) URL");
  }
  ApiClient client;
  std::string_view stored = base_url;
  while (!stored.empty() && stored.back() == '/') stored.remove_suffix(1);
  client.base_url = std::string(stored);
  // A blank token counts as none, so no Authorization header with an empty credential is sent.
  if (token && !trim_ascii_space(*token).empty()) client.token = std::move(token);
  client.seams = seams ? std::move(seams) : default_transport_seams();
  auto http = HttpClient::create();
  if (!http) return std::move(http).error().context("create HTTP client");
  client.http = std::move(http).value();
  return client;
}

std::string join_api_url(std::string_view base_url, std::string_view path) {
  constexpr std::string_view prefix = "/api/v1";
  if (base_url.ends_with(prefix)) {
    while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  }
  std::string url(base_url);
  url += path;
  return url;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // UTF-8 text is encoded byte by byte: "a b&é" becomes a+b%26%C3%A9. The byte must be unsigned,
  // or the shift below could give a negative index into the digit table.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> encode_api_path_segment(std::string_view id) {
  // Encoding leaves dots alone, so these two would reach the URL unchanged and be resolved as
  // directory steps, naming another endpoint. A slash needs no such test, as it becomes %2F.
  if (id == "." || id == "..") {
    return Error("invalid ID \"" + std::string(id) + "\": it cannot name an API path segment");
  }
  return form_urlencode(id);
}

Result<json> parse_api_json(std::string_view body) {
  if (body.size() > kMaxApiResponseBytes) return Error("response body is larger than 64 MiB");
  if (trim_ascii_space(body).empty()) return Error("EOF while parsing a value at line 1 column 0");
  // The depth is measured before parsing, so an overly nested body is refused without building any
  // of it.
  if (!nesting_within(body, kMaxApiJsonDepth)) return Error("recursion limit exceeded");
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    return Error("invalid JSON at " + position_of(body, e.byte));
  } catch (const std::exception& e) {
    // Not every failure is a parse_error: a number too large for a double, such as 1e999, is valid
    // JSON syntax but throws out_of_range.
    return Error(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Envelope and error texts

bool answer_lost(const Error& error) { return error.kind() == ErrorKind::answer_lost; }

Result<json> unwrap_api_envelope(const json& answer, std::string_view label) {
  if (answer.is_object()) {
    auto success = answer.find("success");
    // Only a boolean true counts as success; a string "true" or the number 1 falls through to the
    // error below. Success without a data member gives null, not an error.
    if (success != answer.end() && success->is_boolean() && success->get<bool>()) {
      auto data = answer.find("data");
      return data == answer.end() ? json(nullptr) : *data;
    }
  }
  const json* error = json_object_member(answer, "error");
  const std::string* message = error ? json_string_member(*error, "message") : nullptr;
  // The text is built even when the answer explains nothing: {"success":false} with the label
  // "list projects" gives "list projects failed (UNKNOWN): unknown error".
  return Error(std::string(label) + " failed (" + code_and_request(answer) +
               "): " + (message ? quote_outside(*message) : std::string("unknown error")));
}

// The HTTP status appears only when the answer has no error message; otherwise the code and
// request ID identify the failure.
Error decode_api_error(std::uint16_t status, const json& answer) {
  const json* error = json_object_member(answer, "error");
  if (const std::string* message = error ? json_string_member(*error, "message") : nullptr) {
    return Error("generation API failed (" + code_and_request(answer) + "): " + quote_outside(*message));
  }
  return Error("generation API returned HTTP status " + std::to_string(status));
}

// ---------------------------------------------------------------------------------------------
// Requests

namespace {

constexpr std::string_view kClientSourceHeader = "X-FenHollow-Client-Source: cli";

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

bool token_expired(const ApiAnswer& answer) {
  // Both the status and the code must match. A 401 with another code is no sign of an old token
  // and goes back to the caller without a refresh.
  if (answer.status != 401) return false;
  const std::string* code = error_code(answer.body);
  return code != nullptr && *code == "TOKEN_EXPIRED";
}

// An answer that arrives but cannot be read leaves open what the server did, so each failure here
// is answer_lost. A redirect that does carry JSON is passed on like any other answer and judged by
// its status later.
Result<ApiAnswer> decode_exchange(const HttpResponse& response) {
  if (response.body_too_large) {
    return Error("response body is larger than 64 MiB", ErrorKind::answer_lost).context("decode Tandrel API response");
  }
  auto body = parse_api_json(response.body);
  if (!body && response.status >= 300 && response.status <= 399) {
    // Redirects are never followed for API calls, so such an answer ends here; what the JSON
    // reader would say of its empty or HTML body does not tell what happened.
    std::string text = "the API answered HTTP status " + std::to_string(response.status);
    if (!response.redirect_url.empty()) text += ", a redirect to " + response.redirect_url + ",";
    return Error(text + " without a JSON body; API calls never follow redirects", ErrorKind::answer_lost)
        .context("decode Tandrel API response");
  }
  if (!body) return std::move(body).error().context("decode Tandrel API response").with_kind(ErrorKind::answer_lost);
  // The clamp keeps the narrowing cast from wrapping: 65536 would otherwise become 0.
  const auto status = static_cast<std::uint16_t>(std::clamp<long>(response.status, 0, 65535));
  return ApiAnswer{status, std::move(body).value()};
}

// One exchange with the token of the moment; the caller owns refreshing and retrying.
enum class BodyKind { Json, Raw };

Result<ApiAnswer> exchange_once(const ApiClient& client, HttpMethod method, std::string_view path,
                                const std::string* body, BodyKind kind, std::string_view content_type,
                                const std::optional<std::string>& token, std::chrono::milliseconds timeout,
                                const SentObserver* on_sent) {
  HttpRequest request;
  // The callback captures the pointer, not the observer, so the observer must outlive the
  // exchange. A null pointer and an empty observer both mean that no progress is reported.
  if (on_sent != nullptr && *on_sent) {
    request.on_progress = [on_sent](const TransferCounts& counts) { (*on_sent)(counts.sent); };
  }
  request.method = method;
  request.url = join_api_url(client.base_url, path);
  request.body = body;
  request.timeout = timeout;
  request.body_limit = kMaxApiResponseBytes;
  std::vector<std::string>& headers = request.headers;
  headers.emplace_back(kClientSourceHeader);
  std::string bearer = token ? "Authorization: Bearer " + *token : std::string();
  if (kind == BodyKind::Raw) {
    headers.push_back("Content-Type: " + std::string(content_type));
    if (token) headers.push_back(bearer);
  } else {
    if (token) headers.push_back(bearer);
    // Without a body no content type is sent, not even libcurl's form default.
    headers.emplace_back(body ? "Content-Type: application/json" : "Content-Type:");
  }
  auto response = client.http->perform(request);
  // A failed transfer does not show whether the request had reached the server, so callers must
  // not assume that nothing happened.
  if (!response) return std::move(response).error().context("call Tandrel API").with_kind(ErrorKind::answer_lost);
  return decode_exchange(*response);
}

// The timeout applies to each exchange, not to the whole call, so a call repeated after a refresh
// can take longer than one timeout.
Result<ApiAnswer> call_with_refresh(const ApiClient& client, HttpMethod method, std::string_view path,
                                    const std::string* body, BodyKind kind, std::string_view content_type,
                                    std::chrono::milliseconds timeout, const SentObserver* on_sent = nullptr) {
  TRY_ASSIGN(std::optional<std::string> token, refresh_session(client, std::nullopt));
  // Without a session file refresh_session returns the client's own token again, and a retry would
  // only repeat the rejected request.
  bool retry_allowed = client.session_file.has_value();
  for (;;) {
    TRY_ASSIGN(ApiAnswer answer,
               exchange_once(client, method, path, body, kind, content_type, token, timeout, on_sent));
    if (retry_allowed && token_expired(answer)) {
      // Passing the rejected token forces an exchange only if the session file still holds it. If
      // another process has replaced it meanwhile, the newer token is used and no refresh is
      // spent.
      TRY_ASSIGN(token, refresh_session(client, token));
      // One retry is the limit: a second TOKEN_EXPIRED is returned as the answer, so the loop ends
      // after at most two exchanges.
      retry_allowed = false;
      continue;
    }
    return answer;
  }
}

constexpr std::array<std::string_view, 5> kQuotePaths{
    "/api/v1/generation/quotes",
    "/api/v1/image/outpaint/quotes",
    "/api/v1/image/repaint/quotes",
    "/api/v1/image-prompt-reverse/quotes",
    "/api/v1/model-functions/prompt_beautify/quotes",
};

// The rest of a path must be one non-empty segment without a query: abc passes, while abc/parts
// and abc?x=1 do not.
bool plain_id(std::string_view id) { return !id.empty() && id.find_first_of("/?") == std::string_view::npos; }

// Names the requests that may be repeated while a resource is being prepared: quotes and the read
// of a single resource. Adding a path that creates a task would let the retry loop send it more
// than once.
bool readiness_eligible(HttpMethod method, std::string_view path) {
  if (method == HttpMethod::Post) {
    if (std::find(kQuotePaths.begin(), kQuotePaths.end(), path) != kQuotePaths.end()) return true;
    constexpr std::string_view prefix = "/api/v1/image-decompositions/";
    constexpr std::string_view suffix = "/quotes";
    // The length test keeps prefix and suffix from sharing a slash.
    // /api/v1/image-decompositions/quotes matches both but has 35 characters, fewer than 29 + 7,
    // and the length passed to substr below would wrap around.
    if (path.starts_with(prefix) && path.size() > prefix.size() + suffix.size() && path.ends_with(suffix)) {
      return plain_id(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
    }
    return false;
  }
  if (method == HttpMethod::Get) {
    constexpr std::string_view prefix = "/api/v1/resources/";
    return path.starts_with(prefix) && plain_id(path.substr(prefix.size()));
  }
  return false;
}

bool resource_not_ready(const ApiAnswer& answer) {
  if (answer.status != 409) return false;
  const json* error = json_object_member(answer.body, "error");
  if (error == nullptr) return false;
  auto retryable = error->find("retryable");
  // The API must say so itself: a missing or non-boolean retryable counts as no.
  if (retryable == error->end() || !retryable->is_boolean() || !retryable->get<bool>()) {
    return false;
  }
  if (const json* details = json_object_member(*error, "details")) {
    if (const std::string* status = json_string_member(*details, "status")) {
      const std::string lowered = ascii_lower(*status);
      // These states are treated as final, so waiting is pointless even if the error is marked
      // retryable. The comparison ignores ASCII case.
      if (lowered == "failed" || lowered == "deleted" || lowered == "rejected" || lowered == "blocked") {
        return false;
      }
    }
  }
  const std::string* code = json_string_member(*error, "code");
  if (code == nullptr) return false;
  return *code == "RESOURCE_DURATION_UNAVAILABLE" || *code == "RESOURCE_REFERENCE_NOT_READY" ||
         *code == "RESOURCE_NOT_READY" || *code == "IMAGE_REPAINT_RESOURCE_NOT_READY";
}

constexpr std::chrono::milliseconds kReadinessBudget = 120s;

// Repeats a request while its resource is not ready, within one time budget that covers both the
// attempts and the waits. Token refresh happens inside each attempt. A call that fails outright
// ends the loop at once; only a decoded answer that resource_not_ready accepts is repeated.
Result<ApiAnswer> send_with_readiness_retry(const ApiClient& client, HttpMethod method, std::string_view path,
                                            const json* body) {
  const TransportSeams& seams = *client.seams;
  const Clock& clock = seams.wait.clock_or_system();
  const SteadyTime start = clock.now();
  auto remaining = [&] {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    // Never negative: once the budget is spent this gives 0, and the wait test below then ends the
    // loop.
    return elapsed >= kReadinessBudget ? 0ms : kReadinessBudget - elapsed;
  };
  // Waits grow 2, 4, 8, 10, 10 seconds and so on. If each answer came at once, attempts would
  // start at 0, 2, 6, 14, 24 seconds and then every 10 up to 114, where the 6 seconds left are
  // less than the next wait.
  std::chrono::milliseconds delay = 2s;
  bool notice_printed = false;
  for (;;) {
    // An attempt gets no more time than the budget has left, so a slow answer near the end cannot
    // run on for the full default timeout.
    auto attempt_timeout = std::min<std::chrono::milliseconds>(remaining(), kDefaultApiTimeout);
    TRY_ASSIGN(ApiAnswer answer, call_api_json(client, method, path, body, attempt_timeout));
    if (!resource_not_ready(answer)) return answer;
    if (!notice_printed) {
      seams.notice("Reference resource metadata or review is not ready; waiting up to " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kReadinessBudget).count()) +
                   "s. Only resource reads and quotes are retried, never task creation.");
    }
    // Gives up before a wait that would use up the budget, as no time would be left for another
    // attempt. The last not-ready answer is returned, and send_impl turns its 409 into an error.
    if (delay >= remaining()) {
      seams.notice(
          "Resource preparation did not finish within the wait budget. Reuse the original "
          "resource IDs instead of uploading again; task creation was not retried.");
      return answer;
    }
    seams.wait.sleeper_or_system().sleep_for(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, 10s);
    notice_printed = true;
  }
}

constexpr std::array<std::string_view, 6> kPublicFunctionCodes{
    "FUNCTION_UNAVAILABLE", "FUNCTION_DISABLED", "INSUFFICIENT_CREDITS", "UNAUTHORIZED", "FORBIDDEN", "RATE_LIMITED",
};

bool valid_public_request_id(std::string_view id) {
  // Only hex digits and dashes, at most 128, are let through, which fits a UUID but leaves no room
  // for free text. A refused ID becomes null in the failure below.
  if (id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// Function tools must never show internal error details; only a short list of codes and a
// request ID the user can quote to support survive.
json public_function_failure(const json& answer) {
  json request_id = nullptr;
  if (const std::string* id = json_string_member(answer, "requestId"); id && valid_public_request_id(*id)) {
    request_id = *id;
  }
  // A code outside the list is replaced, not quoted: any internal code comes out as
  // FUNCTION_REQUEST_FAILED.
  std::string code = "FUNCTION_REQUEST_FAILED";
  if (const std::string* given = error_code(answer)) {
    if (std::find(kPublicFunctionCodes.begin(), kPublicFunctionCodes.end(), *given) != kPublicFunctionCodes.end()) {
      code = *given;
    }
  }
  // Has the shape of an ordinary failed answer, so unwrap_api_envelope and decode_api_error read
  // it without a special case.
  return json{
      {"success", false},
      {"requestId", std::move(request_id)},
      {"error", {{"code", std::move(code)}, {"message", "功能请求失败，请使用请求 ID 联系支持；不要盲目重复提交"}}},
  };
}

// Returns the whole envelope, not its data. The answer's text is filtered before any error is
// built from it, so a function's internal message cannot reach the error text.
Result<json> send_impl(const ApiClient& client, HttpMethod method, std::string_view path, const json* body) {
  const bool function_request = body != nullptr && function_ids::names_function(*body);
  Result<ApiAnswer> sent = readiness_eligible(method, path)
                               ? send_with_readiness_retry(client, method, path, body)
                               : call_api_json(client, method, path, body, kDefaultApiTimeout);
  TRY_ASSIGN(ApiAnswer answer, std::move(sent));
  auto success = answer.body.is_object() ? answer.body.find("success") : answer.body.end();
  // Only an explicit boolean false counts. A 2xx answer without the member is returned as it is,
  // and unwrap_api_envelope decides about it if the caller uses that.
  bool success_false =
      answer.body.is_object() && success != answer.body.end() && success->is_boolean() && !success->get<bool>();
  if (is_2xx(answer.status) && !success_false) return std::move(answer.body);

  // A function named in the request, at the top of the answer or in its data is enough; the
  // request alone settles it when the answer does not repeat the name.
  bool concerns_function = function_request || function_ids::names_function(answer.body);
  if (!concerns_function && answer.body.is_object()) {
    auto data = answer.body.find("data");
    concerns_function = data != answer.body.end() && function_ids::names_function(*data);
  }
  json judged = concerns_function ? public_function_failure(answer.body) : std::move(answer.body);
  // A 2xx answer that reports failure is returned as a value, not as an Error. Callers of
  // send_api_request must therefore check the envelope themselves, as request_api_data does.
  if (is_2xx(answer.status)) return judged;
  return decode_api_error(answer.status, judged);
}

}  // namespace

Result<ApiAnswer> call_api_json(const ApiClient& client, HttpMethod method, std::string_view path, const json* body,
                                std::chrono::milliseconds timeout) {
  std::optional<std::string> text;
  if (body != nullptr) {
    try {
      // Encoded once, and the text lives until the call returns, so a retry after a token refresh
      // sends the same bytes. dump() throws on a string that is not valid UTF-8, and nothing has
      // been sent by then.
      text = body->dump();
    } catch (const json::exception& e) {
      return Error(e.what()).context("encode API request body");
    }
  }
  // A null pointer means no body at all, which differs from a JSON null, sent as the four
  // characters null.
  return call_with_refresh(client, method, path, text ? &*text : nullptr, BodyKind::Json, {}, timeout);
}

Result<json> call_api_raw(const ApiClient& client, HttpMethod method, std::string_view path, std::string body,
                          std::string_view content_type, const SentObserver& on_sent) {
  // The body is held by value in this frame because the exchange gets only a pointer and may run
  // twice.
  TRY_ASSIGN(ApiAnswer answer,
             call_with_refresh(client, method, path, &body, BodyKind::Raw, content_type, kDefaultApiTimeout, &on_sent));
  // Only the HTTP status is judged here; a 2xx envelope with success false goes back to the caller
  // unexamined.
  if (is_2xx(answer.status)) return std::move(answer.body);
  return decode_api_error(answer.status, answer.body);
}

Result<json> send_api_request(const ApiClient& client, HttpMethod method, std::string_view path) {
  return send_impl(client, method, path, nullptr);
}

Result<json> send_api_request(const ApiClient& client, HttpMethod method, std::string_view path, const json& body) {
  return send_impl(client, method, path, &body);
}

Result<json> request_api_data(const ApiClient& client, HttpMethod method, std::string_view path,
                              std::string_view label) {
  TRY_ASSIGN(json answer, send_api_request(client, method, path));
  // The label appears only in failures found in the envelope; a non-2xx status has already become
  // an error without it.
  return unwrap_api_envelope(answer, label);
}

Result<json> request_api_data(const ApiClient& client, HttpMethod method, std::string_view path, const json& body,
                              std::string_view label) {
  TRY_ASSIGN(json answer, send_api_request(client, method, path, body));
  return unwrap_api_envelope(answer, label);
}

}  // namespace tandrel::platform
