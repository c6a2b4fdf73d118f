/*
 * Holds the process-wide API environment behind a mutex and derives a command's base URL and
 * project links from it. It must be set before resolve_api_url is called, which otherwise fails;
 * project_web_url then just yields no link.
 */
#include "platform/profiles.hpp"

#include <cstdlib>
#include <mutex>

#include "common/utf8.hpp"
#include "platform/url.hpp"

#ifndef TANDREL_DEFAULT_API_URL
#define TANDREL_DEFAULT_API_URL "https://api.tandrel.com/api/v1/"
#endif

namespace tandrel::platform {

namespace {

std::mutex g_environment_mutex;
std::optional<CliEnvironment> g_environment;

}  // namespace

Status set_cli_environment(CliEnvironment environment) {
  std::lock_guard<std::mutex> lock(g_environment_mutex);
  if (g_environment) return Error("CLI environment was already initialized");
  g_environment = std::move(environment);
  return ok_status();
}

const CliEnvironment* cli_environment() {
  std::lock_guard<std::mutex> lock(g_environment_mutex);
  // The pointer is used after the lock is released. That relies on the value never being replaced
  // once set; reset_cli_environment ends its validity.
  return g_environment ? &*g_environment : nullptr;
}

void testing::reset_cli_environment() {
  std::lock_guard<std::mutex> lock(g_environment_mutex);
  g_environment.reset();
}

std::string_view default_api_url() { return TANDREL_DEFAULT_API_URL; }

Result<std::string> resolve_api_url(const std::optional<std::string>& explicit_url) {
  const CliEnvironment* env = cli_environment();
  if (env == nullptr) return Error("CLI environment is not initialized");
  std::optional<std::string> variable;
  // A variable that is not UTF-8 is treated as unset.
  if (const char* v = std::getenv("TANDREL_API_URL"); v != nullptr && is_valid_utf8(v)) variable = v;
  const std::optional<std::string>* overrides[] = {&explicit_url, &variable};
  // Both overrides are checked, even when the first agrees. They can only confirm the
  // environment's URL, never change it.
  for (const std::optional<std::string>* override_url : overrides) {
    if (!override_url->has_value()) continue;
    TRY_ASSIGN(std::string normalized, normalize_api_url(**override_url));
    if (normalized != env->api_url) {
      return Error("API override conflicts with profile " + env->profile + "; select the matching profile");
    }
  }
  return env->api_url;
}

Result<std::optional<std::string>> project_web_url(std::string_view project_id) {
  const CliEnvironment* env = cli_environment();
  if (env == nullptr || !env->web_url) return std::optional<std::string>();
  std::string base = *env->web_url;
  auto scheme_end = base.find("://");
  // A query or fragment would swallow the path appended below. With a base ending in "/app/" and
  // project "p1", the link ends in "/app/workspace/p1".
  if (scheme_end == std::string::npos || base.find_first_of("?#") != std::string::npos) {
    return Error("invalid profile web URL");
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::optional<std::string>(base + "/workspace/" + std::string(project_id));
}

}  // namespace tandrel::platform
