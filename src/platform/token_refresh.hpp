// Keeps a command's access token fresh: the session file is read again before every request,
// and an expiring or rejected token is exchanged for a new session under the session's lock,
// so that several processes sharing one session file spend its refresh token only once.
#pragma once

#include "common/result.hpp"
#include "platform/transport.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel::platform {

struct Session;

// The access token for the next request. `rejected_token` is the token just answered with
// 401 "TOKEN_EXPIRED" (none before the first attempt). A client without session file gets its
// own token and never touches a file.
Result<std::optional<std::string>> refresh_session(const ApiClient& client,
                                                   const std::optional<std::string>& rejected_token);

bool session_needs_refresh(const std::optional<std::string>& rejected_token, const Session& session,
                           std::uint64_t now_unix_ms);

Status check_refreshed_session_identity(const ApiClient& client, const Session& session);

}  // namespace tandrel::platform
