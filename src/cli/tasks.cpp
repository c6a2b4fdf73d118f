#include "cli/tasks.hpp"

namespace tandrel::cli::tasks {

constexpr CommandSpec kCommand = CommandSpec::group("tasks", {}).with_about("Manage generation tasks across image, video, audio and 3D");

TasksCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::tasks
