#include "commands/profiles.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "commands/not_built.hpp"
#include "platform/package_environment.hpp"
#include "public_output.hpp"

namespace tandrel::commands {

namespace {

// The alternatives of the family, in declaration order: set, list, use.
constexpr std::size_t kListIndex = 1;
constexpr bool kFamilyDeclared = std::variant_size_v<cli::profiles::ProfilesCommand> == 3;

}  // namespace

Status run_profiles_command(cli::profiles::ProfilesCommand&& command) {
  // Even the refused commands need a valid package: without one nothing of the tree runs.
  TRY_ASSIGN(platform::PackageEnvironment package, platform::read_package_environment());
  if constexpr (!kFamilyDeclared) {
    (void)command;
    return not_built_yet("profiles");
  } else {
    if (command.index() != kListIndex) {
      return Error("package environment is fixed; install the corresponding dev/release package instead");
    }
    nlohmann::json listing = {{"schemaVersion", package.schema_version},
                              {"channel", package.channel},
                              {"apiUrl", package.api_url}};
    return print_json(listing);
  }
}

}  // namespace tandrel::commands
