/*
 * Routes the `profiles` records by type: List reaches the platform's listing, while Set and Use
 * end in one shared refusal.
 */
#include "commands/profiles.hpp"

#include "commands/dispatch.hpp"
#include "platform/package_profiles.hpp"

namespace tandrel::commands {

namespace {

namespace pf = cli::profiles;

Result<CommandOutput> run(const pf::List&) { return platform::run_profiles_list(); }
// The record stays unnamed because the refusal ignores what was asked for.
Result<CommandOutput> run(const pf::Set&) { return platform::refuse_profile_change(); }
Result<CommandOutput> run(const pf::Use&) { return platform::refuse_profile_change(); }

}  // namespace

Result<CommandOutput> run_profiles_command(const cli::profiles::ProfilesCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
