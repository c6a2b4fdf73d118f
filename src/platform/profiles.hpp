// The API environment of the process.
//
// The dispatcher calls set_cli_environment once, before any command body runs, from the
// package environment; afterwards every command reads cli_environment() (or resolve_api_url for
// its base URL).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tandrel::platform {

struct CliEnvironment {
  std::string profile;  // the package channel, "dev" or "release"
  std::string api_url;  // canonical (normalize_api_url)
  // A package environment carries neither; kept so project links and account checks have one
  // place to look.
  std::optional<std::string> web_url;
  std::optional<std::string> account_id;
};

// Stores the process's environment; a second call fails with "CLI environment was already
// initialized" and keeps the first.
Status set_cli_environment(CliEnvironment environment);
// The stored environment, or null while unset.
const CliEnvironment* cli_environment();

// The built-in production endpoint (a build setting), as written: with the path "/api/v1/".
std::string_view default_api_url();

// The base URL of a command: the environment's apiUrl. `explicit_url` (--api-url) and then
// TANDREL_API_URL, where present, must normalise to it.
Result<std::string> resolve_api_url(const std::optional<std::string>& explicit_url);

// The web link of a project: the environment's web URL path extended by "workspace" and the
// project ID; nothing when the environment has no web URL (always so for a package).
Result<std::optional<std::string>> project_web_url(std::string_view project_id);

namespace testing {
// Clears the environment so one test process can set it again.
void reset_cli_environment();
}  // namespace testing

}  // namespace tandrel::platform
