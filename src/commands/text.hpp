// The `text` family of the dispatcher: the bodies of its subcommands.
#pragma once

#include "cli/text.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_text_command(const cli::text::TextCommand& command);

}  // namespace tandrel::commands
