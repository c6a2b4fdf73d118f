// The `palettes` command: its command table and the record a parse of it fills.
#pragma once

#include "cli/option_groups.hpp"

namespace tandrel::cli::palettes {

// Its record is the shared JsonSessionArgs group.

// The `palettes` leaf with its options.
extern const CommandSpec kCommand;

// Reads the record from the matches of `palettes`.
JsonSessionArgs read_command(const Matches& m);

}  // namespace tandrel::cli::palettes
