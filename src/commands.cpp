#include "commands.hpp"

namespace tandrel {

Status run_command(cli::Cli&& cli, std::span<const std::string>) {
  return Error(std::string(cli::command_name(cli.command)) + " is not built yet");
}

}  // namespace tandrel
