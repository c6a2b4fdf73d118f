// Login by phone verification code. One run sends the code, remembers the pending challenge,
// reads the code and verifies it; or two runs: the first sends and stops, the second verifies
// the remembered challenge with --code or --code-stdin without sending another message.
#pragma once

#include "common/result.hpp"
#include "platform/project_context.hpp"

#include <iosfwd>
#include <optional>
#include <string>

namespace tandrel::platform {

struct LoginOptions {
  SessionOptions session;
  std::string phone;
  std::optional<std::string> code;
  bool code_stdin = false;
  bool no_save = false;
};

// Runs the whole `login` command. `in` gives the code line, `out` gets the prompt and the
// success line.
Status run_login(const LoginOptions& options, std::istream& in, std::ostream& out,
                 std::shared_ptr<const TransportSeams> seams = nullptr);

// `FILE.pending` beside a --session-file, else environments/<E>/login-<sha256 of phone>.pending.
Result<std::filesystem::path> pending_challenge_path(const LoginOptions& options, std::string_view api_url);

}  // namespace tandrel::platform
