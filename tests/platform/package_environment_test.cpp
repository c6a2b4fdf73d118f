/*
 * Checks how the package's environment.json is found, parsed and matched against the built-in API
 * address. Each case writes the file into a scratch package, reads it through the path of an
 * executable in `bin`, and compares the channel and address or the full error text. The parse
 * errors include line and column, so the exact layout of the JSON text matters.
 */
#include "platform/package_environment.hpp"

#include <gtest/gtest.h>

#include "platform/profiles.hpp"
#include "platform/url.hpp"
#include "scratch.hpp"

namespace tandrel::platform {
namespace {

using test::ScratchDir;
using test::spit;

std::string env_json(const std::string& channel, const std::string& url, const std::string& extra = "") {
  return "{\n  \"schemaVersion\": 1,\n  \"channel\": \"" + channel + "\",\n  \"apiUrl\": \"" + url + "\"" + extra +
         "\n}";
}

// The default endpoint with its host in upper case.
std::string shouted_default() {
  std::string url(default_api_url());
  auto host_start = url.find("://") + 3;
  // The first slash after the host ends the range, so the address must have a path. The path keeps
  // its case, since only the host may be written either way.
  auto host_end = url.find('/', host_start);
  for (auto k = host_start; k < host_end; ++k) url[k] = static_cast<char>(std::toupper(url[k]));
  return url;
}

TEST(PackageEnvironment, Cases) {
  const std::string missing = "package environment.json is missing; reinstall the complete Skill package";
  const std::string invalid = "invalid package environment.json; reinstall the complete Skill package";
  std::string default_url(default_api_url());
  std::string with_port = default_url;
  with_port.insert(with_port.find('/', 8), ":443");
  auto canonical_default = *normalize_api_url(default_url);
  struct Case {
    std::optional<std::string> file;
    std::string expected;  // "ok <channel> <url>" or the message
  };
  // The release channel must have the default address and dev must not. Both sides are normalized
  // first, so an upper-case host, the explicit port or a missing last character still match, and
  // dev cannot slip past with an extra slash. The channel name is case-sensitive, and a schema
  // version other than 1 is refused even when the fields are well formed.
  const Case cases[] = {
      {std::nullopt, missing + ": No such file or directory (os error 2)"},
      // A file past 1 MiB is not read to its end, whatever it holds.
      {env_json("dev", "http://127.0.0.1:9/api/v1") + std::string(std::size_t{1} << 20, ' '),
       missing + ": File too large (os error 27)"},
      {env_json("dev", "http://127.0.0.1:9/api/v1"), "ok dev http://127.0.0.1:9/api/v1"},
      {env_json("dev", "http://127.0.0.1:9", ",\n  \"extra\": 1"),
       invalid + ": unknown field `extra`, expected one of `schemaVersion`, `channel`, `apiUrl` at line 5 column 9"},
      {"{\"schemaVersion\":1,\"channel\":\"dev\"}", invalid + ": missing field `apiUrl` at line 1 column 35"},
      {"{\"schemaVersion\":\"1\",\"channel\":\"dev\",\"apiUrl\":\"x\"}",
       invalid + ": invalid type: string \"1\", expected u32 at line 1 column 20"},
      {env_json("dev", "http://127.0.0.1:9") + " x", invalid + ": trailing characters at line 5 column 3"},
      {env_json("release", default_url), "ok release " + canonical_default},
      {env_json("release", default_url.substr(0, default_url.size() - 1)), "ok release " + canonical_default},
      {env_json("release", with_port), "ok release " + canonical_default},
      {env_json("release", shouted_default()), "ok release " + canonical_default},
      {env_json("release", "https://other.example.com/api/v1"), "package channel and API address do not match"},
      {env_json("dev", canonical_default + "/"), "package channel and API address do not match"},
      {env_json("Release", default_url), "unsupported package environment configuration"},
      {"{\"schemaVersion\":2,\"channel\":\"dev\",\"apiUrl\":\"http://127.0.0.1\"}",
       "unsupported package environment configuration"},
      {env_json("dev", "ftp://127.0.0.1"), "API URL must be HTTP(S), without credentials, query or fragment"},
  };
  for (const Case& c : cases) {
    ScratchDir root;
    // The file is looked for one level above the executable's directory. The executable itself is
    // never created, as only its path is used.
    std::filesystem::create_directories(root / "bin");
    if (c.file) spit(root / "environment.json", *c.file);
    auto r = read_package_environment_for(root / "bin/tandrel-cli");
    std::string got = "ok ";
    if (r)
      got += r->channel + " " + r->api_url;
    else
      got = r.error().full();
    EXPECT_EQ(got, c.expected) << c.file.value_or("(missing)");
  }
}

// The executable's directory is the root, which has nothing above it, so the layout is refused
// before any file is looked for.
TEST(PackageEnvironment, ExecutableAtTheRootHasNoPackage) {
  auto r = read_package_environment_for("/tandrel-cli");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "invalid package layout");
}

}  // namespace
}  // namespace tandrel::platform
