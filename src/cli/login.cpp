#include "cli/login.hpp"

namespace tandrel::cli::login {
namespace {

constexpr std::string_view kCodeConflicts[] = {"code_stdin"};
constexpr auto kLoginOptions = join(
    kSessionArgs,
    // Help names the variable only: its value is a phone number and must not end up in a terminal log.
    options(opt::text("phone").required().env("TANDREL_PHONE"), opt::text("code").conflicts(kCodeConflicts),
            opt::flag("code_stdin").help("Read a code for an existing verification request; never sends another SMS"),
            opt::flag("no_save")));

}  // namespace

constexpr CommandSpec kCommand = CommandSpec::leaf("login", kLoginOptions);

LoginArgs read_command(const Matches& m) {
  LoginArgs a;
  a.session = read_session_args(m);
  a.phone = m.text("phone");
  a.code = m.opt_text("code");
  a.code_stdin = m.flag("code_stdin");
  a.no_save = m.flag("no_save");
  return a;
}

}  // namespace tandrel::cli::login
