/*
 * Maps each `projects` record to one platform call and passes the result through `json_result`, so
 * all arms share one output form. The record's type selects the arm.
 */
#include "commands/projects.hpp"

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "platform/projects.hpp"

namespace tandrel::commands {

namespace {

namespace pj = cli::projects;

// Every projects subcommand prints JSON, with or without --json.
Result<CommandOutput> run(const pj::Use& c) {
  return json_result(platform::projects_use(c.args.session, c.args.project_id));
}
// The one arm that takes nothing from its record, not even a session.
Result<CommandOutput> run(const pj::Unuse&) { return json_result(platform::projects_unuse()); }
// Passes the whole argument record, where the other arms pick out single fields.
Result<CommandOutput> run(const pj::List& c) { return json_result(platform::projects_list(c.args)); }
Result<CommandOutput> run(const pj::Create& c) {
  return json_result(platform::projects_create(c.args.session, c.args.name));
}
Result<CommandOutput> run(const pj::Get& c) {
  return json_result(platform::projects_get(c.args.session, c.args.project_id));
}

}  // namespace

Result<CommandOutput> run_projects_command(const cli::projects::ProjectsCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
