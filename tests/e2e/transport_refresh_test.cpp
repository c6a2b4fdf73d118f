// Token refresh across processes: commands that share one session file refresh it once, and an
// access token the platform reports as expired is refreshed once and the request repeated.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Milliseconds since the Unix epoch on the system clock. The value goes into a session file as an
// expiry that another process reads, so it cannot come from a steady clock, whose starting point
// is not tied to the calendar.
std::uint64_t unix_ms_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(TransportRefresh, TwoProcessesSharingAnExpiringSessionRefreshOnce) {
  FakeServer server;
  FakeAccounts accounts(server);
  // The refresh answer is slow, so the second process arrives while the first holds the lock.
  server.on("POST", "/api/v1/auth/refresh", [&](const RecordedRequest&) {
    std::this_thread::sleep_for(400ms);
    // The call in the test body makes the first token pair, so this one makes the pair with
    // access-2. It must run before the reply is built, because the reply reads the current pair.
    accounts.issue_tokens();
    return Reply::ok(json{
        {"user", {{"id", "user-1"}}},
        {"accessToken", accounts.access_token()},
        {"refreshToken", accounts.refresh_token()},
        {"expiresIn",
         3600}}.dump());
  });
  CliSandbox sandbox(server.api_url());
  accounts.issue_tokens();
  // The expiry is 30 seconds ahead, so the token has not run out yet. The checks below still
  // expect it to be replaced before either process asks for projects.
  auto session = write_logged_in_session(sandbox.config_dir(), server.api_url(), "user-1", accounts.access_token(),
                                         accounts.refresh_token(), unix_ms_now() + 30'000);

  ChildResult results[2];
  std::thread runs[2];
  // Each thread writes its own slot of results, so no lock is needed, and the slots are read only
  // after both joins. The index is captured by value because the loop goes on changing it.
  for (int i = 0; i < 2; ++i) runs[i] = std::thread([&, i] { results[i] = sandbox.run({"projects", "list"}); });
  for (auto& t : runs) t.join();

  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(server.count("POST", "/api/v1/auth/refresh"), 1u);
  EXPECT_EQ(json::parse(read_file(session))["accessToken"], "access-2");
  // Looks at each project request, so a process that went ahead with the old token would be caught
  // even if its command succeeded.
  for (const auto& r : server.requests()) {
    if (r.path == "/api/v1/projects") {
      EXPECT_EQ(r.header("Authorization"), "Bearer access-2");
    }
  }
}

TEST(TransportRefresh, ExpiredTokenAnswerIsRefreshedOnceAndRepeated) {
  FakeServer server;
  FakeAccounts accounts(server);
  CliSandbox sandbox(server.api_url());
  accounts.issue_tokens();
  // An expiry of 0 does not cause a refresh ahead of the request: the first project request must
  // go out with the old token for the count of two below to hold.
  auto session = write_logged_in_session(sandbox.config_dir(), server.api_url(), "user-1", accounts.access_token(),
                                         accounts.refresh_token(), 0);
  accounts.expire_access_token();
  ChildResult r = sandbox.run({"projects", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server.count("POST", "/api/v1/auth/refresh"), 1u);
  // One request is answered as expired and one is the repeat after the refresh.
  EXPECT_EQ(server.count("GET", "/api/v1/projects"), 2u);
  EXPECT_EQ(json::parse(read_file(session))["accessToken"], "access-2");

  // A revoked refresh token tells the user what to do.
  accounts.expire_access_token();
  // Overwrites the session that the first run refreshed. The access token is expired again, so the
  // command has to use the refresh token "stale", which is not one the accounts issued.
  write_logged_in_session(sandbox.config_dir(), server.api_url(), "user-1", accounts.access_token(), "stale", 0);
  ChildResult revoked = sandbox.run({"projects", "list"});
  EXPECT_EQ(revoked.err,
            "tandrel-cli: session refresh failed; retry later for network errors, or run login if the session was "
            "revoked/expired: generation API failed (REFRESH_TOKEN_INVALID): refresh token is not valid\n");
}

}  // namespace
}  // namespace tandrel::test
