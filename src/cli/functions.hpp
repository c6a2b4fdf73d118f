// The `functions` command: its command table and the record a parse of it fills.
#pragma once

#include "cli/option_groups.hpp"

namespace tandrel::cli::functions {

// Its option record (fields in help order).
struct FunctionsArgs {};

// The `functions` leaf with its options.
extern const CommandSpec kCommand;

// Reads the record from the matches of `functions`.
FunctionsArgs read_command(const Matches& m);

}  // namespace tandrel::cli::functions
