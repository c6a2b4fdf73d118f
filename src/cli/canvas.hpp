// The `canvas` command family: reading saved canvas nodes, attaching an existing owned asset, and
// querying or retrying a delivery whose recovery receipt is on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "args/canvas.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::canvas {

// The records this family fills.
using namespace tandrel::args::canvas;

// `canvas operation get` and `retry` carry the same options; only the alternative tells them apart.
struct Get {
  OperationArgs args;
  friend bool operator==(const Get&, const Get&) = default;
};
struct Retry {
  OperationArgs args;
  friend bool operator==(const Retry&, const Retry&) = default;
};
using OperationCommand = std::variant<Get, Retry>;

struct Nodes {
  NodesArgs args;
  friend bool operator==(const Nodes&, const Nodes&) = default;
};
struct Attach {
  AttachArgs args;
  friend bool operator==(const Attach&, const Attach&) = default;
};
struct Operation {
  OperationCommand command;
  friend bool operator==(const Operation&, const Operation&) = default;
};

// One alternative per subcommand, in declaration order.
using CanvasCommand = std::variant<Nodes, Attach, Operation>;

// The `canvas` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `canvas`.
CanvasCommand read_command(const Matches& m);

}  // namespace tandrel::cli::canvas
