// The API environment every command starts from: the package's environment.json and the
// --profile / TANDREL_PROFILE check against its channel. A failing set-up must end the command
// before any configuration, session or network is touched.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/profiles.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

// Runs the packaged CLI against a bad environment.json or a conflicting profile and checks how the
// command ends. Each test walks a table: every case gets its own CliSandbox, its input is put in
// place before the run, and the exit code, streams and configuration directory are compared
// afterwards. One FakeServer spans each table, so in the first test its request log answers for
// all runs together.
bool is_empty_dir(const std::filesystem::path& dir) {
  // The directory check comes first because is_empty throws on a path that does not exist; a
  // missing directory simply gives false.
  return std::filesystem::is_directory(dir) && std::filesystem::is_empty(dir);
}

TEST(EnvironmentSetup, InvalidPackagesStopEveryCommandFirst) {
  FakeServer server;
  const std::string missing = "package environment.json is missing; reinstall the complete Skill package";
  const std::string invalid = "invalid package environment.json; reinstall the complete Skill package";
  std::string release_url(platform::default_api_url());
  struct Case {
    std::optional<std::string> file;
    std::string error;
  };
  // Column 79 is the closing quote of the unknown key in that one-line text, so editing anything
  // before it moves the number. The two mismatch cases cross over: dev with the default address,
  // release with the fake server's.
  const Case cases[] = {
      {std::nullopt, missing + ": No such file or directory (os error 2)"},
      {"{\"schemaVersion\":1,\"channel\":\"dev\",\"apiUrl\":\"http://127.0.0.1:9/api/v1\",\"extra\":true}",
       invalid + ": unknown field `extra`, expected one of `schemaVersion`, `channel`, `apiUrl` at line 1 column 79"},
      {"not json", invalid + ": expected ident at line 1 column 2"},
      {environment_json("dev", release_url), "package channel and API address do not match"},
      {environment_json("release", server.api_url()), "package channel and API address do not match"},
      {environment_json("Dev", server.api_url()), "unsupported package environment configuration"},
      {environment_json("dev", "http://192.0.2.1/api/v1"), "API URL must use HTTPS unless it names a loopback host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(missing)"));
    CliSandbox sandbox(server.api_url());
    sandbox.set_environment(c.file);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"models"}, {"--profile", "dev", "login", "--phone", "+10000000000"}, {"palettes"}}) {
      ChildResult r = sandbox.run(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "tandrel-cli: " + c.error + "\n");
    }
    EXPECT_TRUE(is_empty_dir(sandbox.config_dir()));
  }
  // Seven cases times three commands share this server, so one request from any of the 21 runs
  // fails here.
  EXPECT_TRUE(server.requests().empty());
}

TEST(EnvironmentSetup, RequestedProfileMustBeTheChannel) {
  FakeServer server;
  const std::string wrong =
      "tandrel-cli: this dev package cannot select another environment; use the corresponding package\n";
  struct Case {
    std::vector<std::string> args;
    // nullopt leaves the variable unset, while an empty string sets it to nothing. They must stay
    // apart: with the same arguments only the second is refused.
    std::optional<std::string> variable;
    bool refused;
  };
  const Case cases[] = {
      {{"models"}, std::nullopt, false},
      {{"--profile", "dev", "models"}, std::nullopt, false},
      {{"models"}, "dev", false},
      {{"--profile", "dev", "models"}, "dev", false},
      {{"--profile", "release", "models"}, std::nullopt, true},
      {{"models", "--profile", "Dev"}, std::nullopt, true},
      {{"--profile", "", "models"}, std::nullopt, true},
      {{"models"}, "release", true},
      {{"--profile", "dev", "models"}, "release", true},
      // An empty variable is a request for the empty name.
      {{"models"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " TANDREL_PROFILE=" + c.variable.value_or("(unset)"));
    CliSandbox sandbox(server.api_url());
    if (c.variable) sandbox.extra_env().push_back("TANDREL_PROFILE=" + *c.variable);
    ChildResult r = sandbox.run(c.args);
    // This test logs nobody in, and accepted runs are expected to exit with 1 as well. The status
    // therefore cannot tell the two kinds apart; the message on standard error does.
    EXPECT_EQ(r.exit_code, 1);
    if (c.refused) {
      EXPECT_EQ(r.err, wrong);
      EXPECT_TRUE(is_empty_dir(sandbox.config_dir()));
    } else {
      EXPECT_EQ(r.err.find("cannot select another environment"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace tandrel::test
