// `profiles`: the installed package fixes the API environment, so the one profile is listed and
// setting or choosing another is refused. Both need a valid package: without one nothing of the
// tree runs.
#pragma once

#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::platform {

// {schemaVersion, channel, apiUrl} of the installed package.
Result<CommandOutput> run_profiles_list();

// "package environment is fixed; ..." once the package has been read.
Result<CommandOutput> refuse_profile_change();

}  // namespace tandrel::platform
