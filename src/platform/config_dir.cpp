/*
 * Derives the per-user configuration directory from environment variables alone and yields only
 * absolute paths, so the result never depends on the working directory.
 */
#include "platform/config_dir.hpp"

#include <cstdlib>
#include <string>

namespace tandrel::platform {

namespace {

// The variable's raw bytes, or nothing when unset or empty.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

}  // namespace

Result<std::filesystem::path> resolve_config_dir() {
  if (const char* dir = non_empty_env("TANDREL_CONFIG_DIR")) {
    // A relative value ends the search with an error; XDG_CONFIG_HOME and HOME are not tried
    // instead.
    if (dir[0] != '/') return Error("TANDREL_CONFIG_DIR must be an absolute path");
    return std::filesystem::path(dir);
  }
  if (const char* xdg = non_empty_env("XDG_CONFIG_HOME")) {
    if (xdg[0] != '/') return Error("XDG_CONFIG_HOME must be an absolute path");
    return std::filesystem::path(xdg) / "tandrel-cli";
  }
  // Unlike the two above, a relative HOME counts as missing and gets the general error below.
  if (const char* home = non_empty_env("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "tandrel-cli";
  }
  return Error("cannot determine an absolute user configuration directory; set TANDREL_CONFIG_DIR");
}

}  // namespace tandrel::platform
