// The one road to the platform API: an ApiClient per command, JSON and raw requests with the
// client-source header and bearer token, the response envelope and the program's error texts,
// one token refresh on an expired token, and the readiness retry for quotes and resource reads.
#pragma once

#include "common/clock.hpp"
#include "common/result.hpp"
#include "platform/http_client.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::platform {

// Clocks, sleeping and the notice line, so that readiness budgets and token expiry are tested
// without waiting. The defaults are the real clocks, a real sleep and standard error.
struct TransportSeams {
  WaitSeams wait;  // the readiness retry's clock and sleep
  std::function<std::uint64_t()> unix_ms;
  std::function<void(const std::string&)> notice;  // one line, without its line break
};

std::shared_ptr<const TransportSeams> default_transport_seams();

// The account a command started with; every token refresh must stay with it.
struct SessionIdentity {
  std::string user_id;
  std::string phone;
};

struct ApiClient {
  ApiClient();
  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;
  ~ApiClient();

  std::string base_url;  // without trailing "/"
  std::optional<std::string> token;
  std::optional<std::filesystem::path> session_file;  // only a client with one refreshes
  std::optional<SessionIdentity> session_identity;
  std::shared_ptr<const TransportSeams> seams;
  std::unique_ptr<HttpClient> http;  // redirects never followed
};

// The status and decoded body of one exchange (api_answer.hpp holds the definition).
struct ApiAnswer;

inline constexpr std::chrono::milliseconds kDefaultApiTimeout{30'000};
// Answers larger than this are refused before they can exhaust memory.
inline constexpr std::size_t kMaxApiResponseBytes = 64u * 1024u * 1024u;
// Nesting deeper than this is refused, so no recursive walk of an answer can overflow the stack.
inline constexpr int kMaxApiJsonDepth = 128;

Result<ApiClient> create_api_client(std::string_view base_url, std::optional<std::string> token,
                                    std::shared_ptr<const TransportSeams> seams = nullptr);

std::string join_api_url(std::string_view base_url, std::string_view path);

// One JSON request (refreshing an expired token once); returns for every HTTP status.
Result<ApiAnswer> call_api_json(const ApiClient& client, HttpMethod method, std::string_view path,
                                const nlohmann::json* body, std::chrono::milliseconds timeout);

// Told how many bytes of a request body have been sent so far.
using SentObserver = std::function<void(std::uint64_t sent)>;

// One request with a body that is not JSON (uploads); a non-2xx status becomes an error.
Result<nlohmann::json> call_api_raw(const ApiClient& client, HttpMethod method, std::string_view path, std::string body,
                                    std::string_view content_type, const SentObserver& on_sent = {});

// The single entry of JSON API requests: readiness retry where it applies, the public function
// rewrite of failures, and the error text of any non-2xx status. Returns the envelope.
Result<nlohmann::json> send_api_request(const ApiClient& client, HttpMethod method, std::string_view path);
Result<nlohmann::json> send_api_request(const ApiClient& client, HttpMethod method, std::string_view path,
                                        const nlohmann::json& body);

Result<nlohmann::json> unwrap_api_envelope(const nlohmann::json& answer, std::string_view label);

// Whether a failed request went out without a whole answer coming back: none arrived ("call
// Tandrel API") or it was cut short or unreadable ("decode Tandrel API response"); the transport
// marks such errors where it raises them. The platform may have acted on such a request, so what
// it creates must be looked up, never sent again.
bool answer_lost(const Error& error);

Error decode_api_error(std::uint16_t status, const nlohmann::json& answer);

// send_api_request followed by unwrap_api_envelope with the operation label.
Result<nlohmann::json> request_api_data(const ApiClient& client, HttpMethod method, std::string_view path,
                                        std::string_view label);
Result<nlohmann::json> request_api_data(const ApiClient& client, HttpMethod method, std::string_view path,
                                        const nlohmann::json& body, std::string_view label);

// application/x-www-form-urlencoded bytes: letters, digits and "*-._" kept, space as "+",
// every other byte as "%XX" with upper-case hex.
std::string form_urlencode(std::string_view text);

// An ID that becomes one segment of an API path, typed by the user or taken from an answer: form
// encoded as the platform reads its paths (so "/" and "?" cannot split it), and "." or ".."
// refused because URL parsers would turn them into another route. Every ID in a path goes
// through here.
Result<std::string> encode_api_path_segment(std::string_view id);

// Decodes an answer body as JSON within the size and depth limits.
Result<nlohmann::json> parse_api_json(std::string_view body);

}  // namespace tandrel::platform
