// The `login` command: log in with a phone verification code.
#pragma once

#include <optional>
#include <string>

#include "cli/option_groups.hpp"

namespace tandrel::cli::login {

struct LoginArgs {
  SessionArgs session;
  std::string phone;  // --phone, else TANDREL_PHONE
  std::optional<std::string> code;
  bool code_stdin = false;
  bool no_save = false;
  friend bool operator==(const LoginArgs&, const LoginArgs&) = default;
};

// The `login` leaf with its options.
extern const CommandSpec kCommand;

// Reads the record from the matches of `login`.
LoginArgs read_command(const Matches& m);

}  // namespace tandrel::cli::login
