#include "commands/text.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_text_command(cli::text::TextCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("text");
}

}  // namespace tandrel::commands
