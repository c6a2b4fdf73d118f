#include "cli/canvas.hpp"

namespace tandrel::cli::canvas {

constexpr CommandSpec kCommand = CommandSpec::group("canvas", {}).with_about("Read and operate on persisted canvas data through the API, without a browser");

CanvasCommand read_command(const Matches& m) {
  m.fail_unknown_subcommand();
  return NotDeclared{};
}

}  // namespace tandrel::cli::canvas
