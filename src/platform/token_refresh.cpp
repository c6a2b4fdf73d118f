#include "platform/token_refresh.hpp"

namespace tandrel::platform {

Result<std::optional<std::string>> refresh_session(const ApiClient& client,
                                                   const std::optional<std::string>& rejected_token) {
  (void)rejected_token;
  if (!client.session_file) return client.token;
  return Error("session refresh is not available");
}

}  // namespace tandrel::platform
