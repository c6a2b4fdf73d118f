#include "commands/canvas.hpp"

#include <nlohmann/json.hpp>

#include "commands/api_session.hpp"
#include "commands/canvas_nodes.hpp"
#include "commands/canvas_operation.hpp"
#include "output/public_output.hpp"

namespace tandrel::commands {

namespace {

namespace cv = cli::canvas;

// Every canvas subcommand prints one JSON document, with or without --json.
Status run(const cv::Nodes& c) {
  CanvasNodesOptions options{session_options(c.args.session), c.args.project_id, c.args.page, c.args.page_size};
  TRY_ASSIGN(nlohmann::json document, canvas_nodes(options));
  return print_json(document);
}

Status run(const cv::Attach& c) { return run_canvas_attach(c.args); }

Status run(const cv::Operation& c) {
  return std::visit(
      [](const auto& op) -> Status {
        using T = std::decay_t<decltype(op)>;
        const OperationAction action = std::is_same_v<T, cv::Retry> ? OperationAction::Retry : OperationAction::Get;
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
