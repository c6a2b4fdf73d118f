// The answer of a command whose body is not part of this build yet.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tandrel::commands {

// "<command> is not built yet".
inline Status not_built_yet(std::string_view command) { return Error(std::string(command) + " is not built yet"); }

}  // namespace tandrel::commands
