#include "commands/profiles.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "platform/package_environment.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_profiles_command(const cli::profiles::ProfilesCommand& command) {
  // Even the refused commands need a valid package: without one nothing of the tree runs.
  TRY_ASSIGN(platform::PackageEnvironment package, platform::read_package_environment());
  if (!std::holds_alternative<cli::profiles::List>(command)) {
    return Error("package environment is fixed; install the corresponding dev/release package instead");
  }
  return json_output(
      {{"schemaVersion", package.schema_version}, {"channel", package.channel}, {"apiUrl", package.api_url}});
}

}  // namespace tandrel::commands
