// Login by phone verification code. One run sends the code, remembers the pending challenge,
// reads the code and verifies it; or two runs: the first sends and stops, the second verifies
// the remembered challenge with --code or --code-stdin without sending another message.
#pragma once

#include "args/login.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"
#include "platform/project_context.hpp"

#include <iosfwd>
#include <optional>
#include <string>

namespace tandrel::platform {

// Runs the whole `login` command and returns its success line. `in` gives the code line; `prompt`
// gets the request for it, written before the code is read.
Result<CommandOutput> run_login(const args::login::LoginArgs& options, std::istream& in, std::ostream& prompt,
                                std::shared_ptr<const TransportSeams> seams = nullptr);

// `FILE.pending` beside a --session-file, else environments/<E>/login-<sha256 of phone>.pending.
Result<std::filesystem::path> pending_challenge_path(const args::login::LoginArgs& options, std::string_view api_url);

}  // namespace tandrel::platform
