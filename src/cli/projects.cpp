#include "cli/projects.hpp"

namespace tandrel::cli::projects {

constexpr CommandSpec kCommand = CommandSpec::group("projects", {}).with_about("Find, create or bind cloud projects using the API; never opens a browser");

ProjectsCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::projects
