/*
 * Checks the CLI environment, which is process-wide and can be set once, and how an API URL is
 * chosen from an explicit option, the TANDREL_API_URL variable and that environment. The first
 * test keeps one environment set through its whole table, so it resets the state at its start and
 * again at its end. The second test sets no environment and only normalizes the built-in default
 * endpoint.
 */
#include "platform/profiles.hpp"

#include <gtest/gtest.h>

#include "platform/url.hpp"
#include "scratch.hpp"

namespace tandrel::platform {
namespace {

using test::ScopedEnv;

TEST(CliEnvironment, SetOnceAndResolveOverrides) {
  testing::reset_cli_environment();
  EXPECT_EQ(cli_environment(), nullptr);
  ASSERT_TRUE(set_cli_environment({"release", "https://api.example.com/api/v1"}).ok());
  Status second = set_cli_environment({"dev", "http://127.0.0.1/api/v1"});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().full(), "CLI environment was already initialized");
  // The refused second call must leave the first environment in place.
  EXPECT_EQ(cli_environment()->profile, "release");

  const std::string conflict = "API override conflicts with profile release; select the matching profile";
  using Opt = std::optional<std::string>;
  struct Case {
    Opt option, variable;
    std::string expected;  // URL or "!" + message
  };
  // Both sources are checked against the profile: a matching option does not hide a conflicting
  // variable. An empty variable counts as set and fails to parse, while an absent one falls back
  // to the profile's URL.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://api.example.com/api/v1"},
      {"https://API.EXAMPLE.COM/", std::nullopt, "https://api.example.com/api/v1"},
      {std::nullopt, "https://api.example.com:443/api/v1/", "https://api.example.com/api/v1"},
      {"https://other.example.com", std::nullopt, "!" + conflict},
      {"https://api.example.com", "https://other.example.com", "!" + conflict},
      {"https://api.example.com", "", "!API URL must be absolute HTTP(S): relative URL without a base"},
      {"ftp://x", "https://api.example.com", "!API URL must be HTTP(S), without credentials, query or fragment"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TANDREL_API_URL", c.variable);
    auto r = resolve_api_url(c.option);
    std::string got = "!";
    if (r)
      got = *r;
    else
      got += r.error().full();
    EXPECT_EQ(got, c.expected) << c.option.value_or("-") << " / " << c.variable.value_or("-");
  }
  {
    // A variable that is not UTF-8 counts as unset.
    ScopedEnv env("TANDREL_API_URL", std::string("\xff"));
    EXPECT_TRUE(resolve_api_url(std::nullopt).ok());
  }
  // The environment above names no web address, which gives a successful result without a value,
  // not an error.
  auto link = project_web_url("p1");
  ASSERT_TRUE(link.ok());
  EXPECT_FALSE(link->has_value());
  testing::reset_cli_environment();
}

TEST(CliEnvironment, DefaultEndpointIsReleaseHttps) {
  auto r = normalize_api_url(default_api_url());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rfind("https://", 0), 0u);
  EXPECT_EQ(std::string(default_api_url()).substr(default_api_url().size() - 8), "/api/v1/");
}

}  // namespace
}  // namespace tandrel::platform
