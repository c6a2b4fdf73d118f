// The profiles commands of an installed package: list shows the package's environment, set and
// use are refused, and neither --profile nor TANDREL_PROFILE applies to them.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/profiles.hpp"
#include "platform/url.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

TEST(ProfilesCommands, ListPrintsThePackageEnvironment) {
  // No server is started, so list has to answer from the package's own environment. The address
  // given ends in a slash and is printed with /api/v1 as its path.
  CliSandbox sandbox("http://127.0.0.1:9/");
  // Another channel through both selectors changes nothing for profiles.
  sandbox.extra_env().push_back("TANDREL_PROFILE=release");
  ChildResult r = sandbox.run({"--profile", "release", "profiles", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n  \"apiUrl\": \"http://127.0.0.1:9/api/v1\",\n  \"channel\": \"dev\",\n  \"schemaVersion\": 1\n}\n");
}

TEST(ProfilesCommands, ReleasePackageAcceptsSpellingsOfTheDefaultEndpoint) {
  std::string url(platform::default_api_url());
  // Dereferenced unchecked: the built-in address is expected to normalize.
  const std::string canonical = *platform::normalize_api_url(url);
  std::string upper = url;
  // Only the host is raised to upper case, since the case of a path matters. The loop ends at the
  // first slash after the host, so the address must have one.
  for (auto k = upper.find("://") + 3; upper[k] != '/'; ++k) upper[k] = static_cast<char>(std::toupper(upper[k]));
  std::string with_port = url;
  with_port.insert(with_port.find('/', with_port.find("://") + 3), ":443");
  for (const std::string& spelled : {url, url.substr(0, url.size() - 1), upper, with_port, "  " + url + "/ "}) {
    SCOPED_TRACE(spelled);
    // A new sandbox for each spelling, so no state passes from one to the next.
    CliSandbox sandbox;
    sandbox.set_environment(environment_json("release", spelled));
    ChildResult r = sandbox.run({"profiles", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Whatever the spelling in the package, the normalized address is printed.
    EXPECT_EQ(r.out,
              "{\n  \"apiUrl\": \"" + canonical + "\",\n  \"channel\": \"release\",\n  \"schemaVersion\": 1\n}\n");
  }
}

TEST(ProfilesCommands, SetAndUseAreRefusedAndTouchNothing) {
  CliSandbox sandbox;
  const std::string refused =
      "tandrel-cli: package environment is fixed; install the corresponding dev/release package instead\n";
  // The first element names its type because the loop's list type cannot be deduced from bare
  // braces; the others follow it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"profiles", "set", "prod", "--api-url", "https://example.com"},
        {"profiles", "use", "prod"},
        {"profiles", "use", "--legacy"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ChildResult r = sandbox.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
  }
  // Checked once after all three commands. is_empty throws on a missing directory, so config_dir
  // has to exist even though nothing was written to it.
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.config_dir()));
}

TEST(ProfilesCommands, NeedAValidPackageToo) {
  CliSandbox sandbox;
  // Without a value the package has no environment.json, as the expected error shows.
  sandbox.set_environment(std::nullopt);
  // `profiles use` is refused in a valid package too, but here it reports the missing file, so the
  // package is checked before the refusal.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"profiles", "list"}, {"profiles", "use", "--legacy"}}) {
    ChildResult r = sandbox.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "tandrel-cli: package environment.json is missing; reinstall the complete Skill package: No such file "
              "or directory (os error 2)\n");
  }
}

}  // namespace
}  // namespace tandrel::test
