// The `text` arm of the dispatcher: runs a parsed `text` command to its end.
#pragma once

#include <span>
#include <string>

#include "cli/text.hpp"
#include "common/result.hpp"

namespace tandrel::commands {

// `raw_args` is the unchanged process argument vector, for commands that re-read the typed
// order of repeated options.
Status run_text_command(cli::text::TextCommand&& command, std::span<const std::string> raw_args);

}  // namespace tandrel::commands
