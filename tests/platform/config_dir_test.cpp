/*
 * Checks how three environment variables decide the configuration directory. Each row sets all
 * three, resolves the directory and compares the path or the error message.
 */
#include "platform/config_dir.hpp"

#include <gtest/gtest.h>

#include "scratch.hpp"

namespace tandrel::platform {
namespace {

using test::ScopedEnv;

TEST(ConfigDir, ChoosesByVariables) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt tandrel, xdg, home;
    std::string expected;  // path, or "!" + message
  };
  // TANDREL_CONFIG_DIR wins and is used as written, then XDG_CONFIG_HOME and HOME with their
  // suffixes. An empty value counts as not set, but a relative one in the first two is an error:
  // "rel" fails although a usable "/x" comes next. A relative HOME leaves nothing to fall back on.
  const Case cases[] = {
      {"/cfg", "/x", "/h", "/cfg"},
      {"/cfg/", std::nullopt, std::nullopt, "/cfg/"},
      {"", "/x", "/h", "/x/tandrel-cli"},
      {std::nullopt, "/x/", "/h", "/x/tandrel-cli"},
      {"rel", "/x", "/h", "!TANDREL_CONFIG_DIR must be an absolute path"},
      {std::nullopt, "rel", "/h", "!XDG_CONFIG_HOME must be an absolute path"},
      {std::nullopt, "", "/h", "/h/.config/tandrel-cli"},
      {std::nullopt, std::nullopt, "/h/", "/h/.config/tandrel-cli"},
      {std::nullopt, std::nullopt, "h",
       "!cannot determine an absolute user configuration directory; set TANDREL_CONFIG_DIR"},
      {"", "", "", "!cannot determine an absolute user configuration directory; set TANDREL_CONFIG_DIR"},
      {std::nullopt, std::nullopt, std::nullopt,
       "!cannot determine an absolute user configuration directory; set TANDREL_CONFIG_DIR"},
  };
  for (const Case& c : cases) {
    ScopedEnv a("TANDREL_CONFIG_DIR", c.tandrel), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto r = resolve_config_dir();
    std::string got = "!";
    if (r)
      got = r->string();
    else
      got += r.error().full();
    EXPECT_EQ(got, c.expected) << c.tandrel.value_or("-") << " " << c.xdg.value_or("-") << " " << c.home.value_or("-");
  }
}

}  // namespace
}  // namespace tandrel::platform
