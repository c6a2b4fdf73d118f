#include "platform/token_refresh.hpp"

#include "platform/file_lock.hpp"
#include "platform/session_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace tandrel::platform {

namespace {

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

std::optional<std::string> usable_token(const Session& session) {
  if (is_blank(session.access_token)) return std::nullopt;
  return session.access_token;
}

Error account_changed() {
  return Error("session account changed during this command; restart with the intended account");
}

}  // namespace

bool session_needs_refresh(const std::optional<std::string>& rejected_token, const Session& session,
                           std::uint64_t now_unix_ms) {
  if (rejected_token && *rejected_token == session.access_token) return true;
  if (session.access_token_expires_at_ms == 0) return false;
  return saturating_add(now_unix_ms, 60'000) >= session.access_token_expires_at_ms;
}

Status check_refreshed_session_identity(const ApiClient& client, const Session& session) {
  TRY(check_session_environment(session.api_url, client.base_url));
  if (const auto& identity = client.session_identity) {
    bool same = identity->user_id.empty() ? session.phone == identity->phone : session.user.id == identity->user_id;
    if (!same) return account_changed();
  }
  return ok_status();
}

Result<std::optional<std::string>> refresh_session(const ApiClient& client,
                                                   const std::optional<std::string>& rejected_token) {
  if (!client.session_file) return client.token;
  const std::filesystem::path& path = *client.session_file;
  const TransportSeams& seams = *client.seams;

  // Almost every request ends here: the token on disk is fresh, possibly refreshed meanwhile by
  // another process.
  TRY_ASSIGN(Session stored, read_session(path));
  TRY(check_refreshed_session_identity(client, stored));
  if (!session_needs_refresh(rejected_token, stored, seams.unix_ms())) return usable_token(stored);

  // Held across the network call, so a second process waits and then reuses the new token
  // instead of spending the refresh token again.
  TRY_ASSIGN(LockGuard guard, lock_file_for_update(path));
  TRY_ASSIGN(Session locked, read_session(path));
  TRY(check_refreshed_session_identity(client, locked));
  if (!session_needs_refresh(rejected_token, locked, seams.unix_ms())) return usable_token(locked);
  if (is_blank(locked.refresh_token)) return Error("session cannot be refreshed; run login again");

  // A client without session file: the refresh request itself can never trigger a refresh.
  TRY_ASSIGN(ApiClient plain, create_api_client(client.base_url, std::nullopt, client.seams));
  auto answer = send_api_request(plain, HttpMethod::Post, "/api/v1/auth/refresh",
                                 nlohmann::json{{"refreshToken", locked.refresh_token}});
  if (!answer) {
    // A lost refresh answer is no lost answer of the request waiting for the token: that one was
    // never sent.
    return std::move(answer)
        .error()
        .context(
            "session refresh failed; retry later for network errors, or run login if the session was "
            "revoked/expired")
        .with_kind(ErrorKind::other);
  }
  TRY_ASSIGN(nlohmann::json data, unwrap_api_envelope(*answer, "refresh session"));
  TRY_ASSIGN(Session fresh, session_from_json(data));
  if (is_blank(fresh.access_token) || is_blank(fresh.refresh_token) || fresh.expires_in == 0) {
    return Error("refresh returned an incomplete session; run login again");
  }
  fresh.api_url = client.base_url;
  fresh.phone = locked.phone;
  if (fresh.user.id.empty()) {
    fresh.user = locked.user;
  } else if (!client.session_identity || client.session_identity->user_id.empty()) {
    // Without a recorded user the phone check below cannot tell accounts apart (the phone is
    // copied from the stored session), so the answer must name the stored user.
    if (fresh.user.id != locked.user.id) return account_changed();
  }
  TRY(check_refreshed_session_identity(client, fresh));
  fresh.access_token_expires_at_ms = saturating_add(seams.unix_ms(), saturating_mul(fresh.expires_in, 1000));
  TRY(write_session(path, fresh));
  return usable_token(fresh);
}

}  // namespace tandrel::platform
