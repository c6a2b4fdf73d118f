// The `text` family of the dispatcher: the arms of its subcommands.
#pragma once

#include "cli/text.hpp"
#include "commands/dispatch.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

// `raw` is the process argument vector, for the typed order of the reference options.
Result<CommandOutput> run_text_command(const cli::text::TextCommand& command, RawArgs raw);

}  // namespace tandrel::commands
