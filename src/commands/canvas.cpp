#include "commands/canvas.hpp"

#include <nlohmann/json.hpp>

#include "commands/canvas_nodes.hpp"
#include "commands/canvas_operation.hpp"
#include "commands/dispatch.hpp"

namespace tandrel::commands {

namespace {

namespace cv = cli::canvas;

// Every canvas subcommand prints one JSON document, with or without --json.
Result<CommandOutput> run(const cv::Nodes& c) { return json_result(canvas_nodes(c.args)); }
Result<CommandOutput> run(const cv::Attach& c) { return run_canvas_attach(c.args); }
Result<CommandOutput> run(const cv::Get& c) { return run_canvas_operation(c.args, OperationAction::Get); }
Result<CommandOutput> run(const cv::Retry& c) { return run_canvas_operation(c.args, OperationAction::Retry); }
Result<CommandOutput> run(const cv::Operation& c) {
  return dispatch(c.command, [](const auto& op) -> decltype(run(op)) { return run(op); });
}

}  // namespace

Result<CommandOutput> run_canvas_command(const cli::canvas::CanvasCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
