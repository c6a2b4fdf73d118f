/*
 * Runs the API client against a fake HTTP server and a temporary session file to pin down when an
 * access token is refreshed, what is sent, and what the file holds afterwards. The usual path is:
 * stored() builds a session, store() writes it, client() makes a client bound to that file, and
 * get_auth() sends a GET whose answer echoes the Authorization header. The wall clock is frozen,
 * so expiry arithmetic is exact. Tests then compare the returned text, the server's request log
 * and the file.
 */
#include "platform/token_refresh.hpp"

#include "platform/api_answer.hpp"
#include "platform/session_store.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace tandrel::platform {
namespace {

using json = nlohmann::json;
using test::FakeServer;
using test::RecordedRequest;
using test::Reply;
using namespace std::chrono_literals;

// Milliseconds, like the expiry stored in the session; answers give their lifetime in seconds.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The argument is spliced in front of the first key, so it must be empty or end with a comma, as
// in "user":{"id":"u1"}, with the comma included.
std::string refreshed_data(const std::string& user_json) {
  return R"({)" + user_json + R"("accessToken":"new","refreshToken":"r-new","expiresIn":3600})";
}

class TokenRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // These seams point at time_, so the fixture has to outlive the clients that share them.
    // Notices are dropped because no test here reads them.
    seams_ = std::make_shared<const TransportSeams>(TransportSeams{
        WaitSeams{&time_, &time_},
        [] { return kNow; },
        [](const std::string&) {},
    });
    // This is the default refresh answer; a test that calls reply() again for the same route
    // replaces it.
    server_.reply("POST", "/api/v1/auth/refresh", Reply::ok(refreshed_data(R"("user":{"id":"u1"},)")));
    // Echoing the header back as data lets a test see from the answer which token the request
    // really carried.
    server_.on("GET", "/api/v1/things", [](const RecordedRequest& r) {
      return Reply::ok(json{{"auth", r.header("Authorization").value_or("")}}.dump());
    });
  }

  // The default access token is the same "old" that client() starts with, so file and client agree
  // until something replaces the file. An expiry of 0 means none was recorded.
  Session stored(std::uint64_t expires_at_ms, std::string access = "old") const {
    Session s;
    s.user.id = "u1";
    s.api_url = server_.api_url();
    s.phone = "+10000";
    s.access_token = std::move(access);
    s.refresh_token = "r-old";
    s.expires_in = 3600;
    s.access_token_expires_at_ms = expires_at_ms;
    return s;
  }

  // A failed ASSERT returns from this helper, not from the calling test, and it compiles only
  // because the helper returns void.
  void store(const Session& s) { ASSERT_TRUE(write_session(path_, s).ok()); }

  // The default identity matches the user and phone written by stored(); passing another one
  // simulates a command that began under a different or unknown account.
  ApiClient client(SessionIdentity identity = {"u1", "+10000"}) const {
    auto c = create_api_client(server_.api_url(), "old", seams_);
    EXPECT_TRUE(c.ok());
    c->session_file = path_;
    c->session_identity = std::move(identity);
    return std::move(c).value();
  }

  // Folds success and failure into one string, so a single comparison covers both the token sent
  // and the full error text.
  std::string get_auth(const ApiClient& c) {
    auto data = request_api_data(c, HttpMethod::Get, "/api/v1/things", "get things");
    return data.ok() ? (*data)["auth"].get<std::string>() : "error: " + data.error().full();
  }

  test::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::filesystem::path path_ = dir_ / "session.json";
  FakeServer server_;
  FakeTime time_;
  std::shared_ptr<const TransportSeams> seams_;
};

// The margin includes its end: 60,000 ms left still refreshes, 61,000 ms does not. An expiry of 0
// lies far before kNow, yet counts as unknown and not as expired.
TEST_F(TokenRefresh, RefreshesBeforeTheRequestOnlyWithinSixtySecondsOfExpiry) {
  struct Case {
    std::uint64_t expires_at;
    std::size_t refreshes;
    const char* auth;
  };
  const Case cases[] = {
      {kNow + 59'000, 1, "Bearer new"},
      {kNow + 60'000, 1, "Bearer new"},
      {kNow + 61'000, 0, "Bearer old"},
      {0, 0, "Bearer old"},  // no recorded expiry
  };
  for (const auto& c : cases) {
    // Each case starts with an empty log and a rewritten file, because a refresh in the case
    // before has replaced the stored tokens.
    server_.clear_log();
    store(stored(c.expires_at));
    EXPECT_EQ(get_auth(client()), c.auth) << c.expires_at;
    EXPECT_EQ(server_.count("POST", "/api/v1/auth/refresh"), c.refreshes) << c.expires_at;
  }
  // The last refresh replaced the file: new tokens, the kept phone and user, the new expiry.
  server_.clear_log();
  store(stored(kNow + 1'000));
  ASSERT_EQ(get_auth(client()), "Bearer new");
  // The refresh goes out ahead of the GET that waits for it, so it is the first entry in the log.
  auto refresh = server_.requests()[0];
  EXPECT_EQ(refresh.body, R"({"refreshToken":"r-old"})");
  EXPECT_FALSE(refresh.header("Authorization").has_value());
  auto saved = read_session(path_);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->access_token, "new");
  EXPECT_EQ(saved->refresh_token, "r-new");
  // The refresh answer has no phone, so this value can only have come from the earlier file.
  EXPECT_EQ(saved->phone, "+10000");
  EXPECT_EQ(saved->user.id, "u1");
  EXPECT_EQ(saved->api_url, server_.api_url());
  // expiresIn is 3600 seconds, so 3600 * 1000 ms is added to the frozen clock.
  EXPECT_EQ(saved->access_token_expires_at_ms, kNow + 3'600'000);
}

// With no recorded expiry nothing is refreshed in advance, so the server's 401 is what starts the
// refresh.
TEST_F(TokenRefresh, ExpiredTokenAnswerGivesOneRefreshAndOneRepeat) {
  store(stored(0));
  // Scripted answers are served in order: the first GET gets the 401, its repeat gets the data.
  server_.script("GET", "/api/v1/items", {Reply::fail(401, "TOKEN_EXPIRED", "expired"), Reply::ok(R"({"n":1})")});
  auto c = client();
  auto data = request_api_data(c, HttpMethod::Get, "/api/v1/items", "list items");
  ASSERT_TRUE(data.ok()) << data.error().full();
  EXPECT_EQ(server_.count("POST", "/api/v1/auth/refresh"), 1u);
  auto log = server_.requests();
  // The order is GET with "old", refresh, GET with "new"; entry 1 is the refresh.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(log[2].header("Authorization"), "Bearer new");

  // A second 401 after the one refresh is an ordinary answer.
  server_.clear_log();
  store(stored(0));
  server_.reply("GET", "/api/v1/items", Reply::fail(401, "TOKEN_EXPIRED", "still expired"));
  // call_api_json hands back status and body without turning a 401 into an error, so the final
  // answer can be inspected directly.
  auto answer = call_api_json(c, HttpMethod::Get, "/api/v1/items", nullptr, 30s);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(server_.count("GET", "/api/v1/items"), 2u);
  EXPECT_EQ(server_.count("POST", "/api/v1/auth/refresh"), 1u);

  // Raw uploads repeat the same bytes once, then report the status.
  server_.clear_log();
  store(stored(0));
  server_.reply("PUT", "/api/v1/parts/1", Reply::fail(401, "TOKEN_EXPIRED", "expired"));
  auto raw = call_api_raw(c, HttpMethod::Put, "/api/v1/parts/1", "bytes", "application/octet-stream");
  EXPECT_EQ(raw.ok() ? "" : raw.error().full(), "generation API failed (TOKEN_EXPIRED): expired");
  auto parts = server_.requests();
  ASSERT_EQ(parts.size(), 3u);
  // Entries are PUT, refresh, PUT; the last must carry the full body again, not an empty or
  // half-read one.
  EXPECT_EQ(parts[2].body, "bytes");
}

TEST_F(TokenRefresh, TokenRefreshedByAnotherProcessIsReusedWithoutRefreshing) {
  store(stored(0));
  bool first = true;
  // The handler changes the file while the first GET is being answered, so by the time the client
  // sees the 401 the file holds a token other than the refused one. The client must pick that up
  // and leave the refresh token unspent.
  server_.on("GET", "/api/v1/items", [&](const RecordedRequest&) {
    if (!first) return Reply::ok("{}");
    first = false;
    store(stored(kNow + 3'600'000, "other"));  // someone else refreshed meanwhile
    return Reply::fail(401, "TOKEN_EXPIRED", "expired");
  });
  auto c = client();
  ASSERT_TRUE(request_api_data(c, HttpMethod::Get, "/api/v1/items", "list items").ok());
  EXPECT_EQ(server_.count("POST", "/api/v1/auth/refresh"), 0u);
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer other");
}

TEST_F(TokenRefresh, RefusedAnswersLeaveTheSessionFileUntouched) {
  struct Case {
    std::string data;
    SessionIdentity identity;
    std::string error;
  };
  // In turn: another user, a zero lifetime, a blank token, a token whose JSON escapes decode to a
  // real line break that would split the header, and another user when the client knows no
  // identity.
  const std::vector<Case> cases = {
      {refreshed_data(R"("user":{"id":"u2"},)"),
       {"u1", "+10000"},
       "session account changed during this command; restart with the intended account"},
      {R"({"accessToken":"new","refreshToken":"r-new","expiresIn":0})",
       {"u1", "+10000"},
       "refresh returned an incomplete session; run login again"},
      {R"({"accessToken":" ","refreshToken":"r-new","expiresIn":5})",
       {"u1", "+10000"},
       "refresh returned an incomplete session; run login again"},
      {R"({"accessToken":"new\r\nX-Injected: 1","refreshToken":"r-new","expiresIn":5})",
       {"u1", "+10000"},
       "access token contains a control character; run login again"},
      // No recorded identity: the phone copied from the file cannot tell accounts apart.
      {refreshed_data(R"("user":{"id":"u2"},)"),
       {"", ""},
       "session account changed during this command; restart with the intended account"},
  };
  for (const auto& c : cases) {
    // One second of lifetime left is inside the margin, so the GET triggers the refresh whose
    // answer is refused.
    Session s = stored(kNow + 1'000);
    // The file gets the same blank account as the client, so neither names a user with which the
    // answer's "u2" could be compared.
    if (c.identity.user_id.empty()) {
      s.user.id.clear();
      s.phone.clear();
    }
    store(s);
    std::string before = test::read_file(path_);
    server_.reply("POST", "/api/v1/auth/refresh", Reply::ok(c.data));
    EXPECT_EQ(get_auth(client(c.identity)), "error: " + c.error) << c.data;
    // Compares raw bytes, so a partial or merely reformatted write shows as well as a changed
    // token.
    EXPECT_EQ(test::read_file(path_), before) << c.data;
  }
}

// An answer that names no user is not an account change; the id already in the file is carried
// over.
TEST_F(TokenRefresh, AnswerWithoutUserKeepsTheStoredUser) {
  store(stored(kNow));
  server_.reply("POST", "/api/v1/auth/refresh", Reply::ok(refreshed_data("")));
  EXPECT_EQ(get_auth(client()), "Bearer new");
  EXPECT_EQ(read_session(path_)->user.id, "u1");
}

// The request waiting for the token never went out, so a lost refresh answer is no lost answer
// of it: nothing it would create can exist.
TEST_F(TokenRefresh, LostRefreshAnswerIsNoLostAnswerOfTheWaitingRequest) {
  store(stored(kNow));
  server_.drop_connection("POST", "/api/v1/auth/refresh");
  auto sent = send_api_request(client(), HttpMethod::Post, "/api/v1/things", nlohmann::json{{"x", 1}});
  ASSERT_FALSE(sent);
  // Only the outer text is compared, since what lies beneath it comes from the failed connection.
  EXPECT_EQ(sent.error().outermost(),
            "session refresh failed; retry later for network errors, or run login if the session was "
            "revoked/expired");
  EXPECT_FALSE(answer_lost(sent.error()));
  EXPECT_EQ(server_.count("POST", "/api/v1/things"), 0u);
}

TEST_F(TokenRefresh, FailuresAndTheirTexts) {
  Session no_refresh = stored(kNow);
  // A refresh token of spaces counts as missing, so the user is sent to log in.
  no_refresh.refresh_token = "  ";
  store(no_refresh);
  EXPECT_EQ(get_auth(client()), "error: session cannot be refreshed; run login again");

  store(stored(kNow));
  server_.reply("POST", "/api/v1/auth/refresh", Reply::fail(401, "REFRESH_REVOKED", "revoked"));
  EXPECT_EQ(get_auth(client()),
            "error: session refresh failed; retry later for network errors, or run login if the session "
            "was revoked/expired: generation API failed (REFRESH_REVOKED): revoked");
  // HTTP 200 with a failed envelope takes another path than the 401 above: the error names the
  // action "refresh session" and fills in UNKNOWN for the absent code.
  server_.reply("POST", "/api/v1/auth/refresh", Reply::json(200, R"({"success":false})"));
  EXPECT_EQ(get_auth(client()), "error: refresh session failed (UNKNOWN): unknown error");

  // The file now belongs to another account: refused before anything is sent.
  server_.clear_log();
  // With an hour of lifetime left no refresh is due, so the refusal comes from comparing "u9" in
  // the file with the client's "u1".
  Session other = stored(kNow + 3'600'000);
  other.user.id = "u9";
  store(other);
  EXPECT_EQ(get_auth(client()),
            "error: session account changed during this command; restart with the intended account");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TokenRefresh, ConcurrentRefreshesSendOneRequest) {
  store(stored(kNow + 1'000));
  server_.on("POST", "/api/v1/auth/refresh", [](const RecordedRequest&) {
    Reply r = Reply::ok(refreshed_data(R"("user":{"id":"u1"},)"));
    r.delay = 300ms;  // the second caller arrives while the first holds the lock
    return r;
  });
  std::string auth[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // Each thread builds its own client, so the two have the session file in common and not a
    // client's token. i is captured by value because the loop goes on changing it.
    threads[i] = std::thread([&, i] {
      ApiClient c = client();
      auth[i] = get_auth(c);
    });
  }
  for (auto& t : threads) t.join();
  // The waiting caller finds the new token in the file once it gets the lock, and so sends it
  // without a refresh of its own.
  EXPECT_EQ(auth[0], "Bearer new");
  EXPECT_EQ(auth[1], "Bearer new");
  EXPECT_EQ(server_.count("POST", "/api/v1/auth/refresh"), 1u);
}

}  // namespace
}  // namespace tandrel::platform
