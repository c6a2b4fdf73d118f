/*
 * Routes the `toolbox` records by type. The catalogue arms unpack the few values their function
 * needs and pass its result through `json_result`; Run bypasses that step.
 */
#include "commands/toolbox.hpp"

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "generation/toolbox.hpp"
#include "generation/toolbox_run.hpp"

namespace tandrel::commands {

namespace {

namespace tb = cli::toolbox;

// Every catalogue subcommand prints one JSON document, with or without --json.
Result<CommandOutput> run(const tb::List& c) { return json_result(generation::toolbox_list(c.args)); }
Result<CommandOutput> run(const tb::Get& c) {
  return json_result(generation::toolbox_get(c.args.common.session, c.args.template_id));
}
// The template's ID and session sit one level deeper here, in the nested `TemplateArgs`, with the
// output option beside them.
Result<CommandOutput> run(const tb::Plan& c) {
  const cli::TemplateArgs& args = c.args.template_args;
  return json_result(generation::toolbox_plan(args.common.session, args.template_id, c.args.output));
}
Result<CommandOutput> run(const tb::Tags& c) { return json_result(generation::toolbox_tags(c.args.session)); }
// The body returns a complete `CommandOutput`, so it decides its own output form.
Result<CommandOutput> run(const tb::Run& c) { return generation::run_toolbox_plan(c.args); }

}  // namespace

Result<CommandOutput> run_toolbox_command(const cli::toolbox::ToolboxCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
