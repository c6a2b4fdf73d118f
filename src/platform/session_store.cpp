/*
 * Locates, decodes, checks and writes the session and active-account files. Paths are built from
 * hashes of the API URL and of the account ID, and the active-account file leads to the session
 * file when none is named. Session text from disk and session data from an API answer both pass
 * through decode_session, so the token rules hold for either source. The plain write functions
 * rely on a lock the caller holds, while the ones ending in _locked take it around a single write.
 */
#include "platform/session_store.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "platform/config_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/profiles.hpp"
#include "platform/url.hpp"

namespace tandrel::platform {

namespace jr = json_reader;

Status read_value(const jr::Node& node, SessionUser& out) {
  return jr::read_record(node, "SessionUser", jr::UnknownFields::ignore, {jr::optional("id", out.id)});
}

// Session's defaults stand for absent optional members. A session without apiUrl therefore still
// decodes, and check_session_environment refuses it later with its own message.
Status read_value(const jr::Node& node, Session& out) {
  return jr::read_record(node, "Session", jr::UnknownFields::ignore,
                         {jr::optional("user", out.user), jr::optional("apiUrl", out.api_url),
                          jr::optional("phone", out.phone), jr::required("accessToken", out.access_token),
                          jr::required("refreshToken", out.refresh_token), jr::optional("expiresIn", out.expires_in),
                          jr::optional("accessTokenExpiresAtMs", out.access_token_expires_at_ms)});
}

Status read_value(const jr::Node& node, ActiveAccount& out) {
  return jr::read_record(node, "ActiveAccount", jr::UnknownFields::ignore, {jr::required("accountId", out.account_id)});
}

Result<std::filesystem::path> environment_dir(std::string_view api_url) {
  TRY_ASSIGN(std::filesystem::path config, resolve_config_dir());
  TRY_ASSIGN(std::string canonical, normalize_api_url(api_url));
  // The normalized URL is hashed, so spellings that normalize alike share one directory. The hex
  // digest also keeps the URL's slashes and colons out of the directory name.
  return config / "environments" / sha256_hex(canonical);
}

std::filesystem::path active_account_path(const std::filesystem::path& env_dir) {
  return env_dir / "active-account.json";
}

std::filesystem::path account_session_path(const std::filesystem::path& env_dir, std::string_view account_id) {
  // Hashing keeps the ID's own characters out of the path: an ID holding a slash or two dots still
  // yields one plain file name.
  return env_dir / "accounts" / (sha256_hex(account_id) + ".json");
}

Result<std::filesystem::path> resolve_session_path(const std::optional<std::filesystem::path>& session_file) {
  // A named file is neither opened nor compared with the environment here; the read that follows
  // reports a missing one.
  if (session_file) return *session_file;
  const CliEnvironment* env = cli_environment();
  if (env == nullptr) return Error("CLI environment is not initialized");
  TRY_ASSIGN(std::filesystem::path dir, environment_dir(env->api_url));
  auto text = read_state_file(active_account_path(dir));
  // Any read failure gets this message, not just a missing file; the attached cause tells them
  // apart.
  if (!text) {
    return error_with_cause("profile has no active account; run login with this --profile", std::move(text).error());
  }
  ActiveAccount account;
  Status decoded = jr::decode_document(*text, [&](const jr::Node& n) { return read_value(n, account); });
  if (!decoded.ok()) return error_with_cause("decode active account", std::move(decoded).error());
  // Trimming serves the blank test alone. The ID goes into the hash untrimmed, so " 42" and "42"
  // lead to different files.
  if (trim_ascii_space(account.account_id).empty()) return Error("profile account is empty; run login");
  return account_session_path(dir, account.account_id);
}

namespace {

// Tokens go into a request header as they are: a control byte (CR, LF, NUL, ...) would end the
// header early or add another one.
Status check_token_bytes(std::string_view token, std::string_view name) {
  // The bytes must be unsigned: where char is signed, bytes from 0x80 up would be negative and
  // count as below 0x20.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7F) return Error(std::string(name) + " contains a control character; run login again");
  }
  return ok_status();
}

}  // namespace

Result<Session> decode_session(std::string_view text) {
  Session session;
  TRY(jr::decode_document(text, [&](const jr::Node& n) { return read_value(n, session); }));
  TRY(check_token_bytes(session.access_token, "access token"));
  TRY(check_token_bytes(session.refresh_token, "refresh token"));
  return session;
}

Result<Session> session_from_json(const nlohmann::json& data) {
  std::string text;
  try {
    // dump() throws when a string is not valid UTF-8. Going through text lets the answer meet the
    // same decoder and token checks as a file.
    text = data.dump();
  } catch (const nlohmann::json::exception&) {
    return Error("invalid unicode code point");
  }
  return decode_session(text);
}

Result<Session> read_session(const std::filesystem::path& path) {
  auto text = read_state_file(path);
  if (!text) return error_with_cause("read session: " + path.string(), std::move(text).error());
  auto session = decode_session(*text);
  if (!session) return error_with_cause("decode session", std::move(session).error());
  return session;
}

nlohmann::ordered_json session_to_json(const Session& s) {
  // ordered_json keeps the order of insertion, so the assignments below fix the layout of the
  // file; plain json would sort the keys.
  nlohmann::ordered_json user = nlohmann::ordered_json::object();
  user["id"] = s.user.id;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["user"] = std::move(user);
  j["apiUrl"] = s.api_url;
  j["phone"] = s.phone;
  j["accessToken"] = s.access_token;
  j["refreshToken"] = s.refresh_token;
  j["expiresIn"] = s.expires_in;
  j["accessTokenExpiresAtMs"] = s.access_token_expires_at_ms;
  return j;
}

Status write_session(const std::filesystem::path& path, const Session& session, FileOps& ops) {
  std::filesystem::path dir = path.parent_path();
  if (Status s = create_state_dirs(dir); !s.ok()) {
    return error_with_cause("create session directory: " + dir.string(), std::move(s).error());
  }
  std::string bytes;
  try {
    // Encoding is complete before the file is touched, so a string that cannot be encoded leaves
    // the stored session as it was.
    bytes = session_to_json(session).dump(2);
  } catch (const nlohmann::json::exception&) {
    return Error("encode session");
  }
  return replace_file_atomic(path, bytes, ops).context("save session: " + path.string());
}

Status save_session_locked(const std::filesystem::path& path, const Session& session) {
  TRY_ASSIGN(LockGuard guard, lock_file_for_update(path));
  // The status is kept instead of returned at once, so the lock is released explicitly after a
  // failed write as well as a good one.
  Status written = write_session(path, session);
  guard.release();
  return written;
}

Result<ActiveAccount> read_active_account(const std::filesystem::path& path) {
  TRY_ASSIGN(std::string text, read_state_file(path));
  ActiveAccount account;
  Status decoded = jr::decode_document(text, [&](const jr::Node& n) { return read_value(n, account); });
  if (!decoded.ok()) return error_with_cause("decode active account", std::move(decoded).error());
  return account;
}

Status write_active_account(const std::filesystem::path& path, const ActiveAccount& account, FileOps& ops) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["accountId"] = account.account_id;
  return write_json_atomic(path, j, ops);
}

Status save_active_account_locked(const std::filesystem::path& path, const ActiveAccount& account) {
  TRY_ASSIGN(LockGuard guard, lock_file_for_update(path));
  Status written = write_active_account(path, account);
  guard.release();
  return written;
}

std::uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become a huge time: -1 ms turns into
  // 18446744073709551615, and every token with a recorded expiry would look expired.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Status check_session_environment(std::string_view session_api_url, std::string_view api_url) {
  if (trim_ascii_space(session_api_url).empty()) {
    return Error("legacy session has no verified API identity; log in to the intended environment before reuse");
  }
  TRY_ASSIGN(std::string session_canonical, normalize_api_url(session_api_url));
  TRY_ASSIGN(std::string canonical, normalize_api_url(api_url));
  // Both sides are normalized first, so only a difference that survives normalization counts. The
  // message's claim that no credentials were sent holds because callers run this check before they
  // use the token; keep that order.
  if (session_canonical != canonical) {
    return Error(
        "session belongs to a different API environment; use the matching --profile or --session-file (no "
        "credentials sent)");
  }
  return ok_status();
}

}  // namespace tandrel::platform
