/*
 * Routes canvas subcommands to the delivery layer. Operations are nested one level deeper, so they
 * pass through a second dispatch on their own variant before reaching a body.
 */
#include "commands/canvas.hpp"

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "delivery/canvas_nodes.hpp"
#include "delivery/canvas_operation.hpp"

namespace tandrel::commands {

namespace {

namespace cv = cli::canvas;

// Every canvas subcommand prints one JSON document, with or without --json.
Result<CommandOutput> run(const cv::Nodes& c) { return json_result(delivery::canvas_nodes(c.args)); }
Result<CommandOutput> run(const cv::Attach& c) { return delivery::run_canvas_attach(c.args); }
// Get and retry share one body and differ only in the action passed.
Result<CommandOutput> run(const cv::Get& c) {
  return delivery::run_canvas_operation(c.args, delivery::OperationAction::Get);
}
Result<CommandOutput> run(const cv::Retry& c) {
  return delivery::run_canvas_operation(c.args, delivery::OperationAction::Retry);
}
// Stands below the Get and Retry arms because its lambda must find them already declared.
Result<CommandOutput> run(const cv::Operation& c) {
  return dispatch(c.command, [](const auto& op) -> decltype(run(op)) { return run(op); });
}

}  // namespace

Result<CommandOutput> run_canvas_command(const cli::canvas::CanvasCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
