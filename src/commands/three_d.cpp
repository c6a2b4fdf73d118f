#include "commands/three_d.hpp"

#include "commands/not_built.hpp"

namespace tandrel::commands {

Status run_three_d_command(cli::three_d::ThreeDCommand&& command, std::span<const std::string> raw_args) {
  (void)command;
  (void)raw_args;
  return not_built_yet("3d");
}

}  // namespace tandrel::commands
