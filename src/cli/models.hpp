// The `models` command: its command table and the record a parse of it fills.
#pragma once

#include "cli/option_groups.hpp"

namespace tandrel::cli::models {

// Its record is the shared ModelsArgs group.

// The `models` leaf with its options.
extern const CommandSpec kCommand;

// Reads the record from the matches of `models`.
ModelsArgs read_command(const Matches& m);

}  // namespace tandrel::cli::models
