// The account side of the fake platform: phone-code login, token refresh, the current account
// and the account's projects, kept in memory and installed as routes on a FakeServer. Tokens are
// numbered ("access-1", "refresh-1", ...) so tests can tell which one a request carried.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace tandrel::test {

struct FakeProject {
  std::string id;
  std::string name;
};

class FakeAccounts {
 public:
  explicit FakeAccounts(FakeServer& server);

  // What the login endpoints hand out; change before the run that should see it.
  struct Settings {
    std::string user_id = "user-1";
    std::string code = "246810";
    std::string challenge_id = "challenge-1";
    std::string phone_masked = "139****0000";
    std::optional<std::uint64_t> code_expires_in = 300;  // none: the send answer omits it
    std::uint64_t token_expires_in = 3600;
    bool verify_sends_refresh_token = true;
    std::optional<std::string> verify_refresh_token_text;  // sent in place of "refresh-N"
  };
  Settings& settings() { return settings_; }

  // The tokens the platform accepts now.
  std::string access_token() const;
  std::string refresh_token() const;
  // Issues a new token pair, as a login would (for sessions written straight into the sandbox).
  void issue_tokens();
  // The current access token is answered with 401 "TOKEN_EXPIRED" until the next refresh.
  void expire_access_token();

  void add_project(FakeProject project);

  // A new token pair written as the session of "user-1" for the package whose API is `api_url`,
  // valid far into the future: the state a login leaves.
  void log_in(const std::filesystem::path& config_dir, const std::string& api_url);

 private:
  mutable std::mutex mu_;
  Settings settings_;
  int issued_ = 0;
  bool access_expired_ = false;
  std::vector<FakeProject> projects_;
  int created_ = 0;
};

// The account session file and active-account.json of a dev package whose API is `api_url`, as
// a successful login leaves them; returns the session file's path.
std::filesystem::path write_logged_in_session(const std::filesystem::path& config_dir, const std::string& api_url,
                                              const std::string& user_id, const std::string& access_token,
                                              const std::string& refresh_token, std::uint64_t expires_at_ms);

// environments/<sha256 of the API URL> below the configuration directory (`api_url` canonical).
std::filesystem::path environment_dir_for(const std::filesystem::path& config_dir, const std::string& api_url);

}  // namespace tandrel::test
