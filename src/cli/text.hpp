// The `text` command family: generate text, or turn a rough draft into a generation prompt.
#pragma once

#include <variant>

#include "args/text.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::text {

// The records this family fills.
using namespace tandrel::args::text;

using Generate = Subcommand<struct TextGenerateTag, TextArgs>;
using Beautify = Subcommand<struct TextBeautifyTag, BeautifyArgs>;

// One alternative per subcommand, in declaration order.
using TextCommand = std::variant<Generate, Beautify>;

// The `text` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `text`.
TextCommand read_command(const Matches& m);

}  // namespace tandrel::cli::text
