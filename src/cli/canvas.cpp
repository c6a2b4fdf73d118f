/*
 * Describes the `canvas` commands as constant option tables and converts parsed matches into their
 * records. The tree has two levels: `nodes` and `attach` are leaves, while `operation` is a group
 * with its own subcommands. Reading follows the same shape, with `read_command` handing over to
 * `read_operation_command` for the nested choice.
 */
#include "cli/canvas.hpp"

namespace tandrel::cli::canvas {
namespace {

constexpr auto kNodesOptions = join(
    kSessionArgs, options(opt::text("project_id").help("Defaults to the current directory's verified project binding")),
    page_args(200, "50"), options(opt::flag("json")));

constexpr auto kAttachOptions = join(
    kSessionArgs,
    options(opt::text("project_id"), opt::text("resource_id").required(),
            opt::text("operation_id").help("Reuse the original ID only to recover the same existing-resource insert")),
    observe_args("2m"), options(opt::flag("json")));

constexpr CommandSpec kNodes =
    CommandSpec::leaf("nodes", kNodesOptions)
        .with_about("Read saved nodes; no page, browser session or editing lease is required");
constexpr CommandSpec kAttach = CommandSpec::leaf("attach", kAttachOptions)
                                    .with_about("Persist an existing owned asset in a canvas through the backend only");

constexpr CommandSpec kGet = CommandSpec::leaf("get", kOperationArgs);
constexpr CommandSpec kRetry = CommandSpec::leaf("retry", kOperationArgs);
constexpr const CommandSpec* kOperationSubs[] = {&kGet, &kRetry};
constexpr CommandSpec kOperation =
    CommandSpec::group("operation", kOperationSubs)
        .with_about("Query or retry saved delivery intent; never creates another generation");

constexpr const CommandSpec* kCanvasSubs[] = {&kNodes, &kAttach, &kOperation};

// A `project_id` that was not typed stays empty here; the directory binding named in its help is
// not looked up at this point.
NodesArgs read_nodes_args(const Matches& m) {
  NodesArgs a;
  a.session = read_session_args(m);
  a.project_id = m.opt_text("project_id");
  a.pages = read_page_args(m);
  a.json = m.flag("json");
  return a;
}

AttachArgs read_attach_args(const Matches& m) {
  AttachArgs a;
  a.session = read_session_args(m);
  a.project_id = m.opt_text("project_id");
  // The option is declared required, so a command line without it is turned away before this
  // reader runs.
  a.resource_id = m.text("resource_id");
  a.operation_id = m.opt_text("operation_id");
  a.observe = read_observe(m);
  a.json = m.flag("json");
  return a;
}

// Both subcommands share one reader and one record type, so the variant alternative is the sole
// trace of which was typed.
OperationCommand read_operation_command(const Matches& m) {
  return read_subcommand<OperationCommand>(m, kOperationSubs, read_operation_args, read_operation_args);
}

}  // namespace

constexpr CommandSpec kCommand =
    CommandSpec::group("canvas", kCanvasSubs)
        .with_about("Read and operate on persisted canvas data through the API, without a browser");

// The third reader takes the matches of `operation` and descends once more, so the result is a
// variant within a variant.
CanvasCommand read_command(const Matches& m) {
  return read_subcommand<CanvasCommand>(m, kCanvasSubs, read_nodes_args, read_attach_args, read_operation_command);
}

}  // namespace tandrel::cli::canvas
