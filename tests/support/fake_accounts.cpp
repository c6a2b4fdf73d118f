/*
 * Adds phone login, token refresh, account and project routes to a fake server, backed by memory
 * under one mutex. A single counter drives the tokens: number n stands for access-n and refresh-n,
 * and issuing the next number makes the old pair useless. Account routes check the token before
 * they touch any data. The current pair can also be written to disk as a saved session, so a test
 * can start logged in. The handlers keep a pointer to this object, so it must outlive their use by
 * the server.
 */
#include "support/fake_accounts.hpp"

#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::test {

using json = nlohmann::json;

namespace {

// Malformed JSON becomes an empty object instead of an exception, so the handlers see missing
// fields and answer with their normal refusal.
json parse_body(const RecordedRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  return body.is_discarded() ? json::object() : body;
}

// Gives the text after the seven characters of "Bearer ". A missing header or another scheme gives
// an empty string, which matches no issued token.
std::string bearer(const RecordedRequest& r) {
  auto h = r.header("Authorization").value_or("");
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : std::string();
}

json project_json(const FakeProject& p) { return json{{"id", p.id}, {"name", p.name}}; }

}  // namespace

FakeAccounts::FakeAccounts(FakeServer& server) {
  server.on("POST", "/api/v1/auth/phone/code/send", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    json data{{"challengeId", settings_.challenge_id}, {"phoneMasked", settings_.phone_masked}};
    if (settings_.code_expires_in) data["expiresIn"] = *settings_.code_expires_in;
    return Reply::ok(data.dump());
  });
  server.on("POST", "/api/v1/auth/phone/verify", [this](const RecordedRequest& r) {
    json body = parse_body(r);
    std::lock_guard lock(mu_);
    // A missing field reads as empty text. A refusal leaves the counter alone, so tokens issued
    // earlier keep working.
    if (body.value("challengeId", "") != settings_.challenge_id || body.value("code", "") != settings_.code) {
      return Reply::fail(400, "INVALID_CODE", "verification code is invalid");
    }
    // Counted up before the reply is built, so the first login hands out access-1 and refresh-1.
    ++issued_;
    access_expired_ = false;
    json data{{"user", {{"id", settings_.user_id}}},
              {"accessToken", "access-" + std::to_string(issued_)},
              {"expiresIn", settings_.token_expires_in}};
    // The settings can leave the refresh token out or replace its text. The refresh route still
    // expects refresh-n, so a replacement with other text is refused there.
    if (settings_.verify_sends_refresh_token) {
      data["refreshToken"] = settings_.verify_refresh_token_text.value_or("refresh-" + std::to_string(issued_));
    }
    return Reply::ok(data.dump());
  });
  server.on("POST", "/api/v1/auth/refresh", [this](const RecordedRequest& r) {
    json body = parse_body(r);
    std::lock_guard lock(mu_);
    // Without the zero check, refresh-0 would be accepted before any login. Each refresh token
    // works once: refresh-1 yields the second pair, and sending it again gives 401.
    if (issued_ == 0 || body.value("refreshToken", "") != "refresh-" + std::to_string(issued_)) {
      return Reply::fail(401, "REFRESH_TOKEN_INVALID", "refresh token is not valid");
    }
    ++issued_;
    access_expired_ = false;
    json data{{"user", {{"id", settings_.user_id}}},
              {"accessToken", "access-" + std::to_string(issued_)},
              {"refreshToken", "refresh-" + std::to_string(issued_)},
              {"expiresIn", settings_.token_expires_in}};
    return Reply::ok(data.dump());
  });

  // Every account route needs the current access token.
  auto authorized = [this](const RecordedRequest& r) -> std::optional<Reply> {
    // The lock ends with this check and the handler then takes it again, so handlers call
    // authorized before they lock.
    std::lock_guard lock(mu_);
    if (issued_ == 0 || bearer(r) != "access-" + std::to_string(issued_)) {
      return Reply::fail(401, "UNAUTHORIZED", "login required");
    }
    // Reached only with the current token. An older one is UNAUTHORIZED even while the expired
    // flag is set, so a client can tell the two cases apart.
    if (access_expired_) return Reply::fail(401, "TOKEN_EXPIRED", "access token expired");
    return std::nullopt;
  };
  server.on("GET", "/api/v1/account/me", [this, authorized](const RecordedRequest& r) {
    if (auto refused = authorized(r)) return *refused;
    std::lock_guard lock(mu_);
    return Reply::ok(json{{"user", {{"id", settings_.user_id}}}}.dump());
  });
  server.on("GET", "/api/v1/projects", [this, authorized](const RecordedRequest& r) {
    if (auto refused = authorized(r)) return *refused;
    std::lock_guard lock(mu_);
    json items = json::array();
    for (const auto& p : projects_) items.push_back(project_json(p));
    // The page is fixed: every project is returned at once, whatever page the request asks for.
    json page{{"page", 1}, {"pageSize", 20}, {"total", projects_.size()}, {"hasMore", false}};
    return Reply::ok(json{{"items", items}, {"page", page}}.dump());
  });
  server.on("POST", "/api/v1/projects", [this, authorized](const RecordedRequest& r) {
    if (auto refused = authorized(r)) return *refused;
    json body = parse_body(r);
    std::lock_guard lock(mu_);
    // IDs run proj-1, proj-2 and so on. Projects put in through add_project do not advance this
    // counter, so give those IDs of another form.
    FakeProject p{"proj-" + std::to_string(++created_), body.value("name", "")};
    projects_.push_back(p);
    json data = project_json(p);
    // Metadata is only echoed in this reply. It is not stored, and later reads return just the ID
    // and name.
    data["metadata"] = body.value("metadata", json::object());
    return Reply::ok(data.dump());
  });
  server.on("GET", "/api/v1/projects/*", [this, authorized](const RecordedRequest& r) {
    if (auto refused = authorized(r)) return *refused;
    // What follows the fixed prefix is the ID, compared exactly as it stands in the path.
    std::string id = r.path.substr(std::string("/api/v1/projects/").size());
    std::lock_guard lock(mu_);
    for (const auto& p : projects_) {
      if (p.id == id) return Reply::ok(project_json(p).dump());
    }
    return Reply::fail(404, "PROJECT_NOT_FOUND", "project not found");
  });
}

// Before anything is issued this gives access-0, which the account routes refuse.
std::string FakeAccounts::access_token() const {
  std::lock_guard lock(mu_);
  return "access-" + std::to_string(issued_);
}

std::string FakeAccounts::refresh_token() const {
  std::lock_guard lock(mu_);
  return "refresh-" + std::to_string(issued_);
}

void FakeAccounts::issue_tokens() {
  std::lock_guard lock(mu_);
  ++issued_;
  access_expired_ = false;
}

// Only the access token is affected: the refresh token still works, and using it clears the flag
// along with issuing a new pair.
void FakeAccounts::expire_access_token() {
  std::lock_guard lock(mu_);
  access_expired_ = true;
}

void FakeAccounts::add_project(FakeProject project) {
  std::lock_guard lock(mu_);
  projects_.push_back(std::move(project));
}

// The URL is hashed exactly as given, so another spelling of the same address leads to another
// directory.
std::filesystem::path environment_dir_for(const std::filesystem::path& config_dir, const std::string& api_url) {
  return config_dir / "environments" / sha256_hex(api_url);
}

void FakeAccounts::log_in(const std::filesystem::path& config_dir, const std::string& api_url) {
  // Must come first: it moves the counter to the pair that the next call saves, and that pair is
  // then the one the routes accept.
  issue_tokens();
  write_logged_in_session(config_dir, api_url, settings_.user_id, access_token(), refresh_token(),
                          4102444800000);  // 2100-01-01
}

std::filesystem::path write_logged_in_session(const std::filesystem::path& config_dir, const std::string& api_url,
                                              const std::string& user_id, const std::string& access_token,
                                              const std::string& refresh_token, std::uint64_t expires_at_ms) {
  auto env = environment_dir_for(config_dir, api_url);
  // Creates the environment directory as well, and does nothing if both exist, so several accounts
  // can be saved under one URL.
  std::filesystem::create_directories(env / "accounts");
  auto path = env / "accounts" / (sha256_hex(user_id) + ".json");
  json session{{"user", {{"id", user_id}}},
               {"apiUrl", api_url},
               {"phone", "+8613900000000"},
               {"accessToken", access_token},
               {"refreshToken", refresh_token},
               {"expiresIn", 3600},
               {"accessTokenExpiresAtMs", expires_at_ms}};
  write_file(path, session.dump(2));
  // Makes this user the active account, replacing an earlier choice. The ID is stored in plain
  // form here, while the session's file name uses its hash.
  write_file(env / "active-account.json", json{{"accountId", user_id}}.dump(2));
  return path;
}

}  // namespace tandrel::test
