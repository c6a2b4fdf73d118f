#include "commands/three_d.hpp"

#include "commands/models.hpp"
#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_three_d_command(cli::three_d::ThreeDCommand&& command, std::span<const std::string> raw_args) {
  if (auto* models = std::get_if<cli::three_d::Models>(&command)) return run_model_listing(models->args, "3d");
  (void)command;
  (void)raw_args;
  return not_built_yet("3d");
}

}  // namespace tandrel::commands
