// The `canvas` command family: reading saved canvas nodes, attaching an existing owned asset, and
// querying or retrying a delivery whose recovery receipt is on disk.
#pragma once

#include <variant>

#include "args/canvas.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::canvas {

// The records this family fills.
using namespace tandrel::args::canvas;

// `canvas operation get` and `retry` carry the same options; only the alternative tells them apart.
using Get = Subcommand<struct CanvasOperationGetTag, OperationArgs>;
using Retry = Subcommand<struct CanvasOperationRetryTag, OperationArgs>;
using OperationCommand = std::variant<Get, Retry>;

using Nodes = Subcommand<struct CanvasNodesTag, NodesArgs>;
using Attach = Subcommand<struct CanvasAttachTag, AttachArgs>;
using Operation = Subgroup<struct CanvasOperationTag, OperationCommand>;

// One alternative per subcommand, in declaration order.
using CanvasCommand = std::variant<Nodes, Attach, Operation>;

// The `canvas` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `canvas`.
CanvasCommand read_command(const Matches& m);

}  // namespace tandrel::cli::canvas
