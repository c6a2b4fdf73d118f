#include "commands/canvas.hpp"

#include "canvas_operation.hpp"
#include "commands/not_built.hpp"

namespace tandrel::commands {

namespace {

namespace cv = cli::canvas;

Status run(const cv::Nodes&) { return not_built_yet("canvas nodes"); }

Status run(const cv::Attach& c) { return run_canvas_attach(c.args); }

Status run(const cv::Operation& c) {
  return std::visit(
      [](const auto& op) -> Status {
        using T = std::decay_t<decltype(op)>;
        const OperationAction action =
            std::is_same_v<T, cv::Retry> ? OperationAction::Retry : OperationAction::Get;
        return run_canvas_operation(op.args, action);
      },
      c.command);
}

}  // namespace

Status run_canvas_command(cli::canvas::CanvasCommand&& command, std::span<const std::string> raw_args) {
  (void)raw_args;
  return std::visit([](const auto& c) { return run(c); }, command);
}

}  // namespace tandrel::commands
