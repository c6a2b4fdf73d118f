// The packaged binary reads TANDREL_PHONE from its real environment when the command line is
// parsed, and its help names the variable without ever printing the phone number.
#include <gtest/gtest.h>

#include "support/package.hpp"

namespace tandrel::test {
namespace {

TEST(LoginPhoneEnv, HelpShowsTheVariableNameOnly) {
  CliSandbox sandbox;
  sandbox.extra_env().push_back("TANDREL_PHONE=+8613912345678");
  ChildResult help = sandbox.run({"login", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("[env: TANDREL_PHONE]"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("13912345678"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(LoginPhoneEnv, WithoutOptionOrVariableLoginIsAUsageError) {
  CliSandbox sandbox;
  ChildResult run = sandbox.run({"login", "--code-stdin"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("error: the following required arguments were not provided:\n  --phone <PHONE>", 0), 0u)
      << run.err;
}

}  // namespace
}  // namespace tandrel::test
