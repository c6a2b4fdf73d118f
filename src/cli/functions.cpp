#include "cli/functions.hpp"

namespace tandrel::cli::functions {

constexpr CommandSpec kCommand = CommandSpec::leaf("functions", {}).with_about("Discover published functions, bindings and controls for this account");

FunctionsArgs read_command(const Matches&) { return FunctionsArgs{}; }

}  // namespace tandrel::cli::functions
