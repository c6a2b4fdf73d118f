#include "commands/functions.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_functions_command(cli::functions::FunctionsArgs&& args, std::span<const std::string> raw_args) {
  (void)args;
  (void)raw_args;
  return not_built_yet("functions");
}

}  // namespace tandrel::commands
