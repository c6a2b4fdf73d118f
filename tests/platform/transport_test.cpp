/*
 * Checks the HTTP layer of the API client from the base URL to the error text: headers and bodies,
 * lost answers, redirects, size limits, timeouts, readiness retries, public error texts and
 * proxies. Most tests script answers per route on a fake server, build a client with client_for(),
 * send a request, then compare the result with the server's log. FakeSeams replaces the waiting
 * clock, so retries that would take two minutes finish at once. The proxy tests change environment
 * variables of the whole process and have to restore them before the next test.
 */
#include "platform/transport.hpp"

#include "platform/api_answer.hpp"
#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tandrel::platform {
namespace {

using json = nlohmann::json;
using test::FakeServer;
using test::Reply;
using namespace std::chrono_literals;

// Seams whose clock only moves when the transport sleeps, with every sleep and notice kept.
struct FakeSeams {
  FakeTime time;
  std::vector<std::string> notices;

  // The seams point at time and notices inside this object, so it must outlive each client built
  // with them; the tests declare it before the client for that reason.
  std::shared_ptr<const TransportSeams> make() {
    return std::make_shared<const TransportSeams>(TransportSeams{
        WaitSeams{&time, &time},
        [] { return std::uint64_t{1'700'000'000'000}; },
        [this](const std::string& line) { notices.push_back(line); },
    });
  }
};

ApiClient client_for(const FakeServer& server, std::optional<std::string> token = std::nullopt,
                     std::shared_ptr<const TransportSeams> seams = nullptr) {
  auto client = create_api_client(server.api_url(), std::move(token), std::move(seams));
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

// Gives a port number on which nothing listens, for the unreachable-server case.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which asks the kernel to pick a free port;
  // getsockname() then reads back which one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // The kernel reports the port in network byte order, so it has to be converted before it goes
  // into a URL.
  return ntohs(addr.sin_port);
}

// Success gives a visible marker, so a test that expected an error prints something readable when
// the call went through.
std::string error_text(const Result<json>& result) { return result.ok() ? std::string("<ok>") : result.error().full(); }

TEST(CreateApiClient, ChecksAndStoresTheBaseUrl) {
  struct Case {
    std::string url;
    std::string stored;  // empty: refused
  };
  // Trailing slashes are cut, even two of them, while leading spaces are accepted and kept as they
  // are. The scheme must be lower-case http or https, and user info, a query, a fragment or a
  // missing scheme is refused.
  const std::vector<Case> cases = {
      {"https://api.example.test/api/v1/", "https://api.example.test/api/v1"},
      {"http://127.0.0.1:9/api/v1//", "http://127.0.0.1:9/api/v1"},
      {"  https://api.example.test/api/v1", "  https://api.example.test/api/v1"},
      {"ftp://api.example.test/api/v1", ""},
      {"HTTPS://api.example.test/api/v1", ""},
      {"https://user@api.example.test/api/v1", ""},
      {"https://api.example.test/api/v1?x=1", ""},
      {"https://api.example.test/api/v1#top", ""},
      {"api.example.test/api/v1", ""},
  };
  for (const auto& c : cases) {
    auto client = create_api_client(c.url, std::nullopt);
    if (c.stored.empty()) {
      ASSERT_FALSE(client.ok()) << c.url;
      // The same text is given whatever the reason for the refusal.
      EXPECT_EQ(client.error().full(), "--api-url must be an absolute HTTP(S) URL");
    } else {
      ASSERT_TRUE(client.ok()) << c.url;
      EXPECT_EQ(client->base_url, c.stored);
    }
  }
}

// When the base already ends in /api/v1, repeated prefixes are cut from the path too:
// /api/v1/api/v1/x leaves /x. A base that ends otherwise, such as /base, keeps the path's prefix.
TEST(JoinApiUrl, NeverDoublesTheApiPrefix) {
  EXPECT_EQ(join_api_url("https://h/api/v1", "/api/v1/projects/p"), "https://h/api/v1/projects/p");
  EXPECT_EQ(join_api_url("https://h/api/v1", "/api/v1/api/v1/x"), "https://h/api/v1/x");
  EXPECT_EQ(join_api_url("https://h/api/v1", "/projects"), "https://h/api/v1/projects");
  EXPECT_EQ(join_api_url("https://h/base", "/api/v1/projects"), "https://h/base/api/v1/projects");
}

TEST(FormEncoding, EncodesOneSegment) {
  // Form rules differ from ordinary percent-encoding: the space becomes "+", "*" stays and "~" is
  // escaped. The é is two UTF-8 bytes, each escaped by itself as %C3 and %A9.
  EXPECT_EQ(form_urlencode("a b/c?d*-._~é"), "a+b%2Fc%3Fd*-._%7E%C3%A9");
  // One encoding for IDs in paths, the platform's form encoding: a space is "+" wherever it goes.
  EXPECT_EQ(*encode_api_path_segment("proj 1/x?y~z"), "proj+1%2Fx%3Fy%7Ez");
  // Dots pass through the encoding unchanged, so "." and ".." would still act as path steps and
  // lead to another resource. Three dots have no such meaning and are an ordinary name.
  EXPECT_FALSE(encode_api_path_segment("..").ok());
  EXPECT_FALSE(encode_api_path_segment(".").ok());
  EXPECT_EQ(*encode_api_path_segment("..."), "...");
}

TEST(Transport, SendsTheClientHeadersTokenAndCompactBody) {
  FakeServer server;
  server.script("POST", "/api/v1/things", {{200, R"({"success":true,"data":{"id":"t1"}})"}});
  server.script("GET", "/api/v1/things/t1", {{200, R"({"success":true,"data":{"id":"t1"}})"}});
  auto client = client_for(server, "tok-123");

  auto created =
      request_api_data(client, HttpMethod::Post, "/api/v1/things", json{{"name", "x y"}, {"n", 1}}, "create thing");
  ASSERT_TRUE(created.ok()) << error_text(created);
  // request_api_data has already taken the data out of the envelope, so the id is read at the top
  // level.
  EXPECT_EQ((*created)["id"], "t1");
  auto read = send_api_request(client, HttpMethod::Get, "/api/v1/things/t1");
  ASSERT_TRUE(read.ok());

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].header("X-FenHollow-Client-Source"), "cli");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  // nlohmann::json keeps object keys sorted, so "n" comes before "name" although the test gave
  // them the other way round. The body has no spaces between tokens.
  EXPECT_EQ(log[0].body, R"({"n":1,"name":"x y"})");
  // libcurl can add "Expect: 100-continue" to a request with a body and then wait for the server's
  // consent; the transport must not send that header.
  EXPECT_FALSE(log[0].header("Expect").has_value());
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].header("X-FenHollow-Client-Source"), "cli");
  // A request without a body must not announce a content type.
  EXPECT_FALSE(log[1].header("Content-Type").has_value());
  EXPECT_TRUE(log[1].body.empty());
}

TEST(Transport, BlankTokenAndBodilessPostSendNoAuthorizationOrContentType) {
  FakeServer server;
  server.script("POST", "/api/v1/ping", {{200, R"({"success":true,"data":null})"}});
  auto client = client_for(server, "   ");
  // A token of spaces is dropped when the client is created, so later code has to test just for a
  // missing token and not for a blank one.
  EXPECT_FALSE(client.token.has_value());
  ASSERT_TRUE(send_api_request(client, HttpMethod::Post, "/api/v1/ping").ok());
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].header("Authorization").has_value());
  EXPECT_FALSE(log[0].header("Content-Type").has_value());
}

TEST(Transport, RawRequestSendsBytesWithTheCallersContentType) {
  FakeServer server;
  server.script("PUT", "/api/v1/uploads/u/parts/1", {{200, R"({"success":true,"data":{"ok":1}})"}});
  server.script("POST", "/api/v1/uploads/bad", {{413, R"({"error":{"code":"TOO_LARGE","message":"too big"}})"}});
  auto client = client_for(server, "tok");
  // The length is given because the first byte is zero and would otherwise end the string: three
  // escaped bytes plus "part" make 7. The \xff escape stops before "p", which is not a hex digit.
  std::string bytes("\x00\x01\xffpart", 7);
  auto answer = call_api_raw(client, HttpMethod::Put, "/api/v1/uploads/u/parts/1", bytes, "application/octet-stream");
  ASSERT_TRUE(answer.ok()) << error_text(answer);
  // call_api_raw returns the whole envelope, unlike request_api_data, hence the step through
  // "data".
  EXPECT_EQ((*answer)["data"]["ok"], 1);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, bytes);
  EXPECT_EQ(log[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok");

  // An error status does not come back as an envelope from the raw call; it is already turned into
  // the API's error text.
  auto refused = call_api_raw(client, HttpMethod::Post, "/api/v1/uploads/bad", "x", "text/plain");
  EXPECT_EQ(error_text(refused), "generation API failed (TOO_LARGE): too big");
}

// libcurl sends a request again on a new connection when a reused one closes before the answer;
// a request that creates or changes something must reach the server once, and fail instead.
TEST(Transport, ChangingRequestsAreSentOnceWhenTheAnswerIsLost) {
  for (HttpMethod method : {HttpMethod::Post, HttpMethod::Put, HttpMethod::Patch, HttpMethod::Delete}) {
    const std::string name(http_method_name(method));
    SCOPED_TRACE(name);
    // A new server for each method keeps the counts and the connection state of the methods apart.
    FakeServer server;
    server.script("GET", "/api/v1/ping", {{200, R"({"success":true,"data":null})"}});
    server.script(name, "/api/v1/things", {{200, R"({"success":true,"data":{"id":"t1"}})"}});
    auto client = client_for(server, "tok");
    // This ping leaves an open connection behind. Without it the changing request would start on a
    // new connection, and libcurl's resend after a reused one closes would never be put to the
    // test.
    ASSERT_TRUE(send_api_request(client, HttpMethod::Get, "/api/v1/ping").ok());
    server.drop_connection(name, "/api/v1/things");
    const json body{{"name", "x"}};
    // PUT goes through the raw call, so both ways of sending a body are held to the same rule.
    auto lost = method == HttpMethod::Put ? call_api_raw(client, method, "/api/v1/things", "bytes", "text/plain")
                                          : send_api_request(client, method, "/api/v1/things", body);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().outermost(), "call Tandrel API");
    EXPECT_TRUE(answer_lost(lost.error()));
    // This is libcurl's own wording for a connection that closed before a single byte of the
    // answer.
    EXPECT_NE(lost.error().full().find("Empty reply from server"), std::string::npos) << lost.error().full();
    // The server also counts the request whose connection it dropped, so 1 means it arrived and
    // was not repeated.
    EXPECT_EQ(server.count(name, "/api/v1/things"), 1u);

    // The same request goes out again only when the caller sends it again.
    ASSERT_TRUE(send_api_request(client, method, "/api/v1/things", body).ok());
    EXPECT_EQ(server.count(name, "/api/v1/things"), 2u);
  }
}

// Keeps the send-once rule for changing requests from being met by giving up connection reuse for
// reads as well.
TEST(Transport, ReadsKeepReusingTheirConnection) {
  FakeServer server;
  server.script("GET", "/api/v1/ping", {{200, R"({"success":true,"data":null})"}});
  auto client = client_for(server);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_api_request(client, HttpMethod::Get, "/api/v1/ping").ok());
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  // The first request opens the connection; the two after it travel on the same one.
  EXPECT_FALSE(log[0].reused_connection);
  EXPECT_TRUE(log[1].reused_connection);
  EXPECT_TRUE(log[2].reused_connection);
}

TEST(Envelope, ErrorTexts) {
  struct Case {
    const char* answer;
    const char* text;  // nullptr: success
  };
  // Success requires the boolean true; the string "true" is a failure. A requestId that is not a
  // string is left out, but an empty one is still printed, giving "request " with nothing after
  // it. A code that is not a string becomes UNKNOWN, as does an answer that is not an object.
  const std::vector<Case> cases = {
      {R"({"success":true,"data":{"a":1}})", nullptr},
      {R"({"success":true})", nullptr},
      {R"({"success":false,"requestId":"r-1","error":{"code":"FORBIDDEN","message":"no access"}})",
       "create project failed (FORBIDDEN, request r-1): no access"},
      {R"({"success":"true"})", "create project failed (UNKNOWN): unknown error"},
      {R"({"success":false,"requestId":42,"error":{"code":"X","message":"m"}})", "create project failed (X): m"},
      {R"({"success":false,"requestId":"","error":{"code":7,"message":"m"}})",
       "create project failed (UNKNOWN, request ): m"},
      {R"([1,2])", "create project failed (UNKNOWN): unknown error"},
  };
  for (const auto& c : cases) {
    auto result = unwrap_api_envelope(json::parse(c.answer), "create project");
    if (c.text == nullptr) {
      EXPECT_TRUE(result.ok()) << c.answer;
    } else {
      EXPECT_EQ(error_text(result), c.text) << c.answer;
    }
  }
  // Success without "data" is not an error; it unwraps to null.
  EXPECT_TRUE(unwrap_api_envelope(json::parse(R"({"success":true})"), "x")->is_null());
  EXPECT_EQ(decode_api_error(502, json::object()).full(), "generation API returned HTTP status 502");
  // A code without a message is not enough for the detailed form, so the text falls back to the
  // bare status.
  EXPECT_EQ(decode_api_error(400, json::parse(R"({"error":{"code":"BAD"}})")).full(),
            "generation API returned HTTP status 400");
}

TEST(Transport, AnswersThatAreNotEnvelopes) {
  FakeServer server;
  // The body is decoded before the status is judged, so a gateway's HTML page is reported as
  // invalid JSON and its 502 does not show.
  server.script("GET", "/api/v1/html", {{502, "<html>Bad gateway</html>", "text/html"}});
  server.script("GET", "/api/v1/empty", {{200, ""}});
  server.script("GET", "/api/v1/moved",
                {{302, R"({"moved":true})", "application/json", {{"Location", "/api/v1/elsewhere"}}}});
  server.script("GET", "/api/v1/failed", {{500, R"({"requestId":"q9","error":{"code":"BOOM","message":"broke"}})"}});
  server.script("GET", "/api/v1/bare", {{503, R"({})"}});
  // Two hundred nested arrays are well-formed JSON, but deeper than the reader allows; the limit
  // keeps an answer from driving its recursion without bound.
  server.script("GET", "/api/v1/deep", {{200, std::string(200, '[') + std::string(200, ']')}});
  auto client = client_for(server);

  EXPECT_EQ(error_text(send_api_request(client, HttpMethod::Get, "/api/v1/html")),
            "decode Tandrel API response: invalid JSON at line 1 column 1");
  EXPECT_EQ(error_text(send_api_request(client, HttpMethod::Get, "/api/v1/empty")),
            "decode Tandrel API response: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_text(send_api_request(client, HttpMethod::Get, "/api/v1/failed")),
            "generation API failed (BOOM, request q9): broke");
  EXPECT_EQ(error_text(send_api_request(client, HttpMethod::Get, "/api/v1/bare")),
            "generation API returned HTTP status 503");
  EXPECT_EQ(error_text(send_api_request(client, HttpMethod::Get, "/api/v1/deep")),
            "decode Tandrel API response: recursion limit exceeded");
  // An unreadable answer may stand for a request the platform acted on; an error answer may not.
  EXPECT_TRUE(answer_lost(send_api_request(client, HttpMethod::Get, "/api/v1/html").error()));
  // Here the server answered with a readable error, so the outcome of the request is known.
  EXPECT_FALSE(answer_lost(send_api_request(client, HttpMethod::Get, "/api/v1/failed").error()));

  // A redirect with a JSON body is handed back as it stands, status included; send_api_request
  // further down turns the same answer into an error.
  auto moved = call_api_json(client, HttpMethod::Get, "/api/v1/moved", nullptr, 30s);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->body["moved"], true);
  // The Location target was never requested, which shows that the redirect was not followed.
  EXPECT_EQ(server.count("GET", "/api/v1/elsewhere"), 0u);
  EXPECT_EQ(error_text(send_api_request(client, HttpMethod::Get, "/api/v1/moved")),
            "generation API returned HTTP status 302");
}

// A redirect (never followed) or an oversized header says what the API did, not what the JSON
// reader or libcurl's allocator met on the way.
TEST(Transport, RedirectsAndOversizedHeadersAreNamed) {
  FakeServer server;
  // A relative Location is reported as a full URL built on the server's address, while the
  // absolute one of the next route is reported unchanged.
  server.script("GET", "/api/v1/found", {{302, "", "text/html", {{"Location", "/api/v1/elsewhere"}}}});
  server.script("GET", "/api/v1/moved",
                {{301, "<html>Moved</html>", "text/html", {{"Location", "https://example.invalid/api/v1/x"}}}});
  // A 304 carries no Location, so its text leaves out the "a redirect to" part.
  server.script("GET", "/api/v1/unchanged", {{304, ""}});
  server.script("POST", "/api/v1/created", {{303, "", "text/plain", {{"Location", "/api/v1/created/1"}}}});
  // One header of 8 MiB (8 << 20 bytes) breaks the limit of 100 KiB for a single line.
  server.script("GET", "/api/v1/huge-header",
                {{200, R"({"success":true})", "application/json", {{"X-Padding", std::string(8 << 20, 'a')}}}});
  std::vector<std::pair<std::string, std::string>> many;
  // The values alone come to 4000 * 100 = 400,000 bytes, over the total of 256 KiB (262,144),
  // while each line stays far below 100 KiB. So the limit on the sum is the one that trips.
  for (int i = 0; i < 4000; ++i) many.emplace_back("X-Line-" + std::to_string(i), std::string(100, 'b'));
  server.script("GET", "/api/v1/many-headers", {{200, R"({"success":true})", "application/json", many}});
  auto client = client_for(server);

  const std::string base = server.base_url();
  const struct {
    HttpMethod method;
    const char* path;
    std::string error;
  } cases[] = {
      {HttpMethod::Get, "/api/v1/found",
       "decode Tandrel API response: the API answered HTTP status 302, a redirect to " + base +
           "/api/v1/elsewhere, without a JSON body; API calls never follow redirects"},
      {HttpMethod::Get, "/api/v1/moved",
       "decode Tandrel API response: the API answered HTTP status 301, a redirect to "
       "https://example.invalid/api/v1/x, without a JSON body; API calls never follow redirects"},
      {HttpMethod::Get, "/api/v1/unchanged",
       "decode Tandrel API response: the API answered HTTP status 304 without a JSON body; API calls never follow "
       "redirects"},
      {HttpMethod::Post, "/api/v1/created",
       "decode Tandrel API response: the API answered HTTP status 303, a redirect to " + base +
           "/api/v1/created/1, without a JSON body; API calls never follow redirects"},
      {HttpMethod::Get, "/api/v1/huge-header",
       "call Tandrel API: error sending request for url (" + base +
           "/api/v1/huge-header): response header too large (a header line passed 100 KiB)"},
      {HttpMethod::Get, "/api/v1/many-headers",
       "call Tandrel API: error sending request for url (" + base +
           "/api/v1/many-headers): response header too large (the headers passed 256 KiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_text(send_api_request(client, c.method, c.path)), c.error);
  }
  EXPECT_EQ(server.count("GET", "/api/v1/elsewhere"), 0u);
  // The 303 caused neither a second POST nor a visit to its target.
  EXPECT_EQ(server.count("POST", "/api/v1/created"), 1u);
}

// The cap at its literal size, so a changed constant shows here: 64 MiB is taken, one byte more is not.
TEST(Transport, RefusesAnswerBodiesOverTheCap) {
  FakeServer server;
  // Two quotes plus 67,108,862 letters make exactly 64 MiB of valid JSON.
  const std::string exact = "\"" + std::string(67'108'864 - 2, 'a') + "\"";
  server.script("GET", "/api/v1/exact", {{200, exact}});
  // A trailing space is legal after a JSON value, so size is the sole reason to refuse this
  // answer.
  server.script("GET", "/api/v1/big", {{200, exact + " "}});
  auto client = client_for(server);
  auto taken = send_api_request(client, HttpMethod::Get, "/api/v1/exact");
  ASSERT_TRUE(taken.ok()) << error_text(taken);
  // The parsed string lacks the two quotes, hence 2 less than the body size.
  EXPECT_EQ(taken->get_ref<const std::string&>().size(), 67'108'862u);
  EXPECT_EQ(error_text(send_api_request(client, HttpMethod::Get, "/api/v1/big")),
            "decode Tandrel API response: response body is larger than 64 MiB");
  // An answer refused for its size may still report work the server has done, so it counts as
  // lost.
  EXPECT_TRUE(answer_lost(send_api_request(client, HttpMethod::Get, "/api/v1/big").error()));
}

TEST(Transport, TimeOutAndUnreachableAreCallErrors) {
  FakeServer server;
  // The server waits 300 ms in real time, against the 100 ms the caller allows below.
  server.script("GET", "/api/v1/slow", {{200, R"({"success":true})", "application/json", {}, 300ms}});
  auto client = client_for(server);
  auto slow = call_api_json(client, HttpMethod::Get, "/api/v1/slow", nullptr, 100ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().outermost(), "call Tandrel API");
  // Looks for just this phrase, since the text around it holds details such as elapsed times.
  EXPECT_NE(slow.error().full().find("timed out"), std::string::npos) << slow.error().full();

  // A port that was just freed: nothing listens there.
  int closed_port = free_loopback_port();
  auto unreachable_client =
      create_api_client("http://127.0.0.1:" + std::to_string(closed_port) + "/api/v1", std::nullopt);
  ASSERT_TRUE(unreachable_client.ok());
  auto unreachable = send_api_request(*unreachable_client, HttpMethod::Get, "/api/v1/x");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().outermost(), "call Tandrel API");
  // A refused connection counts as a lost answer as well, although nothing reached a server. A
  // true result therefore does not prove that the request arrived.
  EXPECT_TRUE(answer_lost(unreachable.error()));
}

// A client without a session file has no refresh token to use, so the 401 goes back to the caller
// after a single request.
TEST(Transport, ExpiredTokenWithoutSessionFileIsAnOrdinaryAnswer) {
  FakeServer server;
  server.script("GET", "/api/v1/styles",
                {{401, R"({"success":false,"error":{"code":"TOKEN_EXPIRED","message":"expired"}})"}});
  auto client = client_for(server, "old");
  auto answer = call_api_json(client, HttpMethod::Get, "/api/v1/styles", nullptr, 30s);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(server.count("GET", "/api/v1/styles"), 1u);
  // The route has one scripted answer and serves it again here; the last entry of a script
  // repeats.
  EXPECT_EQ(error_text(send_api_request(client, HttpMethod::Get, "/api/v1/styles")),
            "generation API failed (TOKEN_EXPIRED): expired");
}

// Has what a retry asks for: the code RESOURCE_NOT_READY and "retryable" as a boolean true. The
// tests serve it with status 409.
const char* kNotReady =
    R"({"success":false,"error":{"code":"RESOURCE_NOT_READY","message":"not ready","retryable":true}})";
const char* kReadyResource = R"({"success":true,"data":{"id":"r1"}})";

TEST(ReadinessRetry, RetriesQuotesAndResourceReadsUntilReady) {
  FakeServer server;
  server.script("GET", "/api/v1/resources/r1", {{409, kNotReady}, {409, kNotReady}, {200, kReadyResource}});
  server.script("POST", "/api/v1/generation/quotes", {{409, kNotReady}, {200, kReadyResource}});
  FakeSeams fake;
  auto client = client_for(server, "t", fake.make());

  auto read = request_api_data(client, HttpMethod::Get, "/api/v1/resources/r1", "read resource");
  ASSERT_TRUE(read.ok()) << error_text(read);
  EXPECT_EQ(server.count("GET", "/api/v1/resources/r1"), 3u);
  // Three reads have two waits between them, and the second wait is twice the first.
  EXPECT_EQ(fake.time.slept(), (std::vector<std::chrono::milliseconds>{2s, 4s}));
  // The notice appears at the first wait and is not repeated at the second.
  ASSERT_EQ(fake.notices.size(), 1u);
  EXPECT_EQ(fake.notices[0],
            "Reference resource metadata or review is not ready; waiting up to 120s. Only resource "
            "reads and quotes are retried, never task creation.");

  // Every request has its own budget and notice.
  auto quote = send_api_request(client, HttpMethod::Post, "/api/v1/generation/quotes", json{{"a", 1}});
  ASSERT_TRUE(quote.ok()) << error_text(quote);
  EXPECT_EQ(server.count("POST", "/api/v1/generation/quotes"), 2u);
  // One notice from the read plus one from the quote.
  EXPECT_EQ(fake.notices.size(), 2u);
}

TEST(ReadinessRetry, BudgetEndsWithTheNoticeAndTheLastAnswer) {
  FakeServer server;
  // The single scripted answer repeats for ever, so the wait budget is what ends the loop.
  server.script("POST", "/api/v1/image-decompositions/d1/quotes", {{409, kNotReady}});
  FakeSeams fake;
  auto client = client_for(server, "t", fake.make());
  auto result = send_api_request(client, HttpMethod::Post, "/api/v1/image-decompositions/d1/quotes", json::object());
  // When the budget is spent the caller gets the server's last answer as an ordinary error, not a
  // separate timeout error.
  EXPECT_EQ(error_text(result), "generation API failed (RESOURCE_NOT_READY): not ready");
  // Waits double from 2 s to 8 s and are then held at 10 s instead of 16: 2 + 4 + 8 + 10 * 10 =
  // 114.
  std::vector<std::chrono::milliseconds> expected{2s, 4s, 8s};
  for (int i = 0; i < 10; ++i) expected.push_back(10s);
  EXPECT_EQ(fake.time.slept(), expected);  // 114 s slept; a further 10 s would pass the 120 s budget
  // One request goes out at the start and one after each of the 13 waits, 14 in all.
  EXPECT_EQ(server.count("POST", "/api/v1/image-decompositions/d1/quotes"), expected.size() + 1);
  // The first notice announces the wait, the second says that it ended without success.
  ASSERT_EQ(fake.notices.size(), 2u);
  EXPECT_EQ(fake.notices[1],
            "Resource preparation did not finish within the wait budget. Reuse the original "
            "resource IDs instead of uploading again; task creation was not retried.");
}

TEST(ReadinessRetry, SendsEverythingElseOnce) {
  struct Case {
    HttpMethod method;
    std::string path;
    std::string answer;
  };
  const std::string rejected =
      R"({"error":{"code":"RESOURCE_NOT_READY","message":"m","retryable":true,"details":{"status":"Rejected"}}})";
  const std::string text_retryable = R"({"error":{"code":"RESOURCE_NOT_READY","message":"m","retryable":"true"}})";
  const std::string other_code = R"({"error":{"code":"CONFLICT","message":"m","retryable":true}})";
  // The first four give the retryable answer on a route that must not be repeated: task creation,
  // a sub-resource, a listing, and a quote path with one segment too many. The last three use a
  // route that may be repeated, but the answer rules it out by a Rejected status, a "retryable"
  // that is text, or another code.
  const std::vector<Case> cases = {
      {HttpMethod::Post, "/api/v1/generation/tasks", kNotReady},
      {HttpMethod::Get, "/api/v1/resources/r1/file-group", kNotReady},
      {HttpMethod::Get, "/api/v1/resources?page=1", kNotReady},  // a listing
      {HttpMethod::Post, "/api/v1/image-decompositions/a/b/quotes", kNotReady},
      {HttpMethod::Get, "/api/v1/resources/r2", rejected},
      {HttpMethod::Get, "/api/v1/resources/r3", text_retryable},
      {HttpMethod::Get, "/api/v1/resources/r4", other_code},
  };
  for (const auto& c : cases) {
    FakeServer server;
    std::string method(http_method_name(c.method));
    // The server matches routes without the query, so it is cut off here. Without a "?" find()
    // returns npos and substr() keeps the whole path.
    std::string route = c.path.substr(0, c.path.find('?'));
    // A second request would meet a 200, so a wrong retry shows up as a success as well as in the
    // count.
    server.script(method, route, {{409, c.answer}, {200, kReadyResource}});
    FakeSeams fake;
    auto client = client_for(server, "t", fake.make());
    auto result = c.method == HttpMethod::Post ? send_api_request(client, c.method, c.path, json::object())
                                               : send_api_request(client, c.method, c.path);
    EXPECT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(server.count(method, route), 1u) << c.path;
    EXPECT_TRUE(fake.time.slept().empty()) << c.path;
    EXPECT_TRUE(fake.notices.empty()) << c.path;
  }
}

TEST(PublicFunctionErrors, FailuresOfFunctionRequestsGetThePublicText) {
  // In English: the function request failed, contact support with the request ID, do not blindly
  // submit again. It replaces the server's message, which may hold internal detail.
  const std::string fixed = "功能请求失败，请使用请求 ID 联系支持；不要盲目重复提交";
  struct Case {
    int status;
    std::string answer;
    bool function_body;
    std::string text;
  };
  // A known code such as FORBIDDEN is kept, while INTERNAL_X and a missing code become
  // FUNCTION_REQUEST_FAILED. A request ID with an underscore or of 129 characters is left out, but
  // an empty one is kept. The fourth case is recognised by the taskType in the answer, not by the
  // request body; the last has neither sign and keeps its own message.
  const std::vector<Case> cases = {
      {400, R"({"requestId":"abc-DEF-1","error":{"code":"INTERNAL_X","message":"secret detail"}})", true,
       "generation API failed (FUNCTION_REQUEST_FAILED, request abc-DEF-1): " + fixed},
      {403, R"({"requestId":"has_underscore","error":{"code":"FORBIDDEN","message":"secret"}})", true,
       "generation API failed (FORBIDDEN): " + fixed},
      {403, R"({"requestId":")" + std::string(129, 'a') + R"(","error":{"code":"X","message":"m"}})", true,
       "generation API failed (FUNCTION_REQUEST_FAILED): " + fixed},
      {500, R"({"requestId":"","data":{"taskType":"image_panorama"},"error":{"message":"m"}})", false,
       "generation API failed (FUNCTION_REQUEST_FAILED, request ): " + fixed},
      {400, R"({"requestId":"r","error":{"code":"BAD","message":"own message"}})", false,
       "generation API failed (BAD, request r): own message"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.script("POST", "/api/v1/tools/run", {{c.status, c.answer}});
    auto client = client_for(server, "t");
    // The functionId key in the body is what marks a function request here; the other body has no
    // such mark.
    json body = c.function_body ? json{{"functionId", "image_relight"}} : json{{"x", 1}};
    EXPECT_EQ(error_text(send_api_request(client, HttpMethod::Post, "/api/v1/tools/run", body)), c.text);
  }

  FakeServer server;
  server.script("POST", "/api/v1/tools/run",
                {{200, R"({"success":false,"requestId":"ff","error":{"code":"RATE_LIMITED","message":"inner"}})"}});
  auto client = client_for(server, "t");
  // The id can also sit in "metadata" under the key function_id. The HTTP status is 200, so the
  // call succeeds and the failure is found when the envelope is unwrapped.
  auto answer = send_api_request(client, HttpMethod::Post, "/api/v1/tools/run",
                                 json{{"metadata", {{"function_id", "image_strong_cutout"}}}});
  ASSERT_TRUE(answer.ok());
  // unwrap_api_envelope is given the answer and not the request body, so the public text has to be
  // in place before this call.
  EXPECT_EQ(error_text(unwrap_api_envelope(*answer, "run tool")),
            "run tool failed (RATE_LIMITED, request ff): " + fixed);
}

}  // namespace
}  // namespace tandrel::platform

namespace tandrel::platform {
namespace {

TEST(TransportProxy, UsesTheProxyNamedByTheEnvironment) {
  test::FakeServer proxy;
  // Answers whatever request arrives, so the proxy needs no route for the foreign host name.
  proxy.fallback([](const test::RecordedRequest&) { return test::Reply::ok(R"("via proxy")"); });
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Created after the variables are set. An inherited no_proxy could exempt the host, so both
  // spellings are removed first.
  auto client = create_api_client("http://api.example.test/api/v1", std::nullopt);
  ASSERT_TRUE(client.ok());
  auto data = request_api_data(*client, HttpMethod::Get, "/api/v1/ping", "ping");
  ::unsetenv("http_proxy");
  // Checked after the variable is unset, since a failed ASSERT returns at once and would leave the
  // proxy set for later tests.
  ASSERT_TRUE(data.ok()) << data.error().full();
  EXPECT_EQ(*data, "via proxy");
  auto log = proxy.requests();
  ASSERT_EQ(log.size(), 1u);
  // A client sends a proxy the full URL and a server just the path, so this form shows that the
  // request was meant for a proxy. The host name itself need not exist.
  EXPECT_EQ(log[0].target, "http://api.example.test/api/v1/ping");
}

// A loopback API over plain http would show its bearer token to the proxy.
TEST(TransportProxy, LoopbackApisAreNeverProxied) {
  test::FakeServer proxy;
  // The proxy's answer differs from the API's, so a request that went the wrong way is seen in the
  // data too.
  proxy.fallback([](const test::RecordedRequest&) { return test::Reply::ok(R"("via proxy")"); });
  test::FakeServer api;
  api.reply("GET", "/api/v1/ping", test::Reply::ok(R"("direct")"));
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // libcurl reads http_proxy for this scheme and ALL_PROXY as the general fallback, so both have
  // to be overruled. Loopback is tried as an address and as a name, which makes four combinations.
  for (const char* variable : {"http_proxy", "ALL_PROXY"}) {
    for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
      SCOPED_TRACE(std::string(variable) + " " + host);
      ::setenv(variable, proxy.base_url().c_str(), 1);
      // The URL is put together by hand to choose the spelling of the host, and the client gets a
      // token because that is what a proxy would see.
      auto client = create_api_client("http://" + host + ":" + std::to_string(api.port()) + "/api/v1", "secret");
      ASSERT_TRUE(client.ok());
      auto data = request_api_data(*client, HttpMethod::Get, "/api/v1/ping", "ping");
      ::unsetenv(variable);
      ASSERT_TRUE(data.ok()) << data.error().full();
      EXPECT_EQ(*data, "direct");
    }
  }
  // Covers the four combinations at once, as the proxy's log is not cleared between them.
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace tandrel::platform
