#include "commands/models.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_models_command(cli::ModelsArgs&& args, std::span<const std::string> raw_args) {
  (void)args;
  (void)raw_args;
  return not_built_yet("models");
}

}  // namespace tandrel::commands
