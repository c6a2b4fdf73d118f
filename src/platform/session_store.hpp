// Where sessions live and how they are read, written and checked.
//
// Below the configuration directory, per API environment and account:
//   environments/<sha256 of the canonical API URL>/active-account.json   (ActiveAccount)
//   environments/<E>/accounts/<sha256 of the account ID>.json            (Session)
// or any file named with --session-file.
//
// Readers take no lock (files are only replaced by rename). A rewrite of an existing session
// holds the session file's lock from before reading to after writing:
//   TRY_ASSIGN(LockGuard guard, lock_file_for_update(path));
//   TRY_ASSIGN(Session current, read_session(path));
//   ... refresh ...
//   TRY(write_session(path, refreshed));
// Login, which writes without reading first, uses save_session_locked and
// save_active_account_locked. check_session_environment runs before any request that carries a
// session's token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii_text.hpp"
#include "common/result.hpp"
#include "platform/atomic_file.hpp"

namespace tandrel::platform {

struct SessionUser {
  std::string id;  // the platform's user ID, which is the account ID
};

struct Session {
  SessionUser user;
  std::string api_url;  // "apiUrl": the API that issued it; empty = no verified API identity
  std::string phone;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;                  // seconds, as the API reported
  std::uint64_t access_token_expires_at_ms = 0;  // Unix ms; 0 = no expiry recorded
};

struct ActiveAccount {
  std::string account_id;  // "accountId"
};

// <config>/environments/<sha256_hex(normalize_api_url(api_url))>. Creates nothing.
Result<std::filesystem::path> environment_dir(std::string_view api_url);
std::filesystem::path active_account_path(const std::filesystem::path& environment_dir);
// environments/<E>/accounts/<sha256_hex(account_id)>.json, the ID hashed exactly as stored.
std::filesystem::path account_session_path(const std::filesystem::path& environment_dir, std::string_view account_id);

// --session-file when given (unchanged), else the active account's session file of the
// CliEnvironment.
Result<std::filesystem::path> resolve_session_path(const std::optional<std::filesystem::path>& session_file);

// "read session: <path>" / "decode session" with the cause.
Result<Session> read_session(const std::filesystem::path& path);
// The reader's own message on failure (callers add "decode session" or their label). Unknown
// members are ignored; only the two tokens are required, and a token holding a control byte is
// refused ("access token contains a control character; run login again").
Result<Session> decode_session(std::string_view text);
// The same rules for a Session taken from the data of an API answer.
Result<Session> session_from_json(const nlohmann::json& data);
// All seven members, in order.
nlohmann::ordered_json session_to_json(const Session& session);

// Replaces the session file atomically (mode 0600). The caller holds the file's lock.
Status write_session(const std::filesystem::path& path, const Session& session, FileOps& ops = file_ops());
// Takes the file's lock, writes, releases.
Status save_session_locked(const std::filesystem::path& path, const Session& session);

// "decode active account" with the reader's message; read failures carry the OS error alone.
Result<ActiveAccount> read_active_account(const std::filesystem::path& path);
// Atomic replacement ("save <path>" on failure); the caller holds the file's lock.
Status write_active_account(const std::filesystem::path& path, const ActiveAccount& account, FileOps& ops = file_ops());
Status save_active_account_locked(const std::filesystem::path& path, const ActiveAccount& account);

// Wall-clock Unix time in milliseconds (0 before the epoch).
std::uint64_t now_unix_ms();

// Succeeds when the session was issued by the API about to be called.
Status check_session_environment(std::string_view session_api_url, std::string_view api_url);

using tandrel::trim_ascii_space;

}  // namespace tandrel::platform
