// The option record of the `login` command, as the parser fills it and the command body takes it.
#pragma once

#include <optional>
#include <string>

#include "args/option_groups.hpp"

namespace tandrel::args::login {

struct LoginArgs {
  SessionArgs session;
  std::string phone;  // --phone, else TANDREL_PHONE
  std::optional<std::string> code;
  bool code_stdin = false;
  bool no_save = false;
  friend bool operator==(const LoginArgs&, const LoginArgs&) = default;
};

}  // namespace tandrel::args::login
