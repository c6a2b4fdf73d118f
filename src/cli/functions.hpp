// The `functions` command: discover published functions, their bindings and controls.
#pragma once

#include "args/functions.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::functions {

// The records this family fills.
using namespace tandrel::args::functions;

// The `functions` leaf with its options.
extern const CommandSpec kCommand;

// Reads the record from the matches of `functions`.
FunctionsArgs read_command(const Matches& m);

}  // namespace tandrel::cli::functions
