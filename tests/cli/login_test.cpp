// `login`: the phone from --phone or TANDREL_PHONE, the code options and their conflict.
#include <gtest/gtest.h>

#include "cli/login.hpp"
#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

using login::LoginArgs;
using rows::Row;

// Environment lookup handed to the parser, so the result does not depend on the variables of the
// machine running the tests. The name is wrapped in a string_view because == on two `const char*`
// would compare addresses, not text.
const char* phone_env(const char* name) {
  return std::string_view(name) == "TANDREL_PHONE" ? "+8613800000000" : nullptr;
}

const LoginArgs& args_of(const Login& l) { return l.args; }

TEST(CliLogin, Table) {
  // The spaces in " 13800000000 " survive, so whoever uses the phone must trim it if needed. The
  // --code conflict is tried in both orders and names --code first each time.
  std::vector<Row<LoginArgs>> table = {
      {{"login", "--phone", "+100"}, LoginArgs{.phone = "+100"}},
      {{"login", "--phone= 13800000000 ", "--code", "123456", "--no-save"},
       LoginArgs{.phone = " 13800000000 ", .code = "123456", .no_save = true}},
      {{"login", "--phone", "+100", "--code-stdin", "--no-save"},
       LoginArgs{.phone = "+100", .code_stdin = true, .no_save = true}},
      {{"login", "--api-url", "http://127.0.0.1:1/api/v1", "--session-file", "s.json", "--phone", "+100"},
       LoginArgs{.session = {.api = {.api_url = "http://127.0.0.1:1/api/v1"}, .session_file = "s.json"},
                 .phone = "+100"}},
      {{"login", "--phone", "+100", "--code", "1", "--code-stdin"},
       "error: the argument '--code <CODE>' cannot be used with '--code-stdin'"},
      {{"login", "--phone", "+100", "--code-stdin", "--code=1"},
       "error: the argument '--code <CODE>' cannot be used with '--code-stdin'"},
      {{"login"}, "error: the following required arguments were not provided:\n  --phone <PHONE>"},
      {{"login", "--phone", "+1", "--phone", "+2"},
       "error: the argument '--phone <PHONE>' cannot be used multiple times"},
  };
  rows::check_rows<Login>(table, args_of);
}

// The same bare `login` that fails in the table above parses here, because the lookup supplies the
// phone. The second row gives both sources and expects +100, the option's value.
TEST(CliLogin, PhoneFallsBackToTheEnvironmentAndTheOptionWins) {
  std::vector<Row<LoginArgs>> table = {
      {{"login"}, LoginArgs{.phone = "+8613800000000"}},
      {{"login", "--phone", "+100"}, LoginArgs{.phone = "+100"}},
      {{"login", "--code-stdin"}, LoginArgs{.phone = "+8613800000000", .code_stdin = true}},
  };
  rows::check_rows<Login>(table, args_of, phone_env);
}

TEST(CliLogin, HelpNamesTheVariableButNeverShowsItsValue) {
  std::vector<std::string> words = {"login", "--help"};
  // The variable is set for this parse on purpose: without a value there would be nothing that
  // could leak into the help text.
  CliParse p = rows::parse(words, phone_env);
  ASSERT_TRUE(p.report);
  EXPECT_TRUE(p.report->to_stdout);
  EXPECT_NE(rows::help_line(p.report->text, "--phone <PHONE>").find("[env: TANDREL_PHONE]"), std::string::npos);
  // Searching for the digits without +86 finds the number with or without its country prefix.
  EXPECT_EQ(p.report->text.find("13800000000"), std::string::npos);
  EXPECT_NE(rows::help_line(p.report->text, "--code-stdin")
                .find("Read a code for an existing verification request; never sends another SMS"),
            std::string::npos);
}

}  // namespace
}  // namespace tandrel::cli
