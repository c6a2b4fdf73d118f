#include "commands/palettes.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_palettes_command(cli::JsonSessionArgs&& args, std::span<const std::string> raw_args) {
  (void)args;
  (void)raw_args;
  return not_built_yet("palettes");
}

}  // namespace tandrel::commands
