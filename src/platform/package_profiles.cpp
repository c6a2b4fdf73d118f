/*
 * Answers both profile commands from the installed package's environment, which is read afresh on
 * each call and never changed.
 */
#include "platform/package_profiles.hpp"

#include <nlohmann/json.hpp>

#include "platform/package_environment.hpp"

namespace tandrel::platform {

Result<CommandOutput> run_profiles_list() {
  TRY_ASSIGN(PackageEnvironment package, read_package_environment());
  return json_output(
      {{"schemaVersion", package.schema_version}, {"channel", package.channel}, {"apiUrl", package.api_url}});
}

Result<CommandOutput> refuse_profile_change() {
  // Read first, so a broken package reports its own error, not the refusal.
  TRY(read_package_environment());
  return Error("package environment is fixed; install the corresponding dev/release package instead");
}

}  // namespace tandrel::platform
