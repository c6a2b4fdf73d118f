/*
 * Describes five subcommands as constant specs and converts the matches of whichever was typed.
 * Four of them build on the session options and end in a json flag, while unuse has no options and
 * yields an empty record. Specs, readers and the alternatives of ProjectsCommand share one order,
 * so a new subcommand needs an entry at the same place in each.
 */
#include "cli/projects.hpp"

namespace tandrel::cli::projects {
namespace {

constexpr auto kUseOptions =
    join(kSessionArgs, options(opt::text("project_id").positional().required(), opt::flag("json")));
// Pages start at 1 and hold 1 to 100 items, so a list typed without options reads as page 1 with a
// page_size of 20.
constexpr auto kListOptions =
    join(kSessionArgs, page_args(100, "20"), options(opt::text("keyword"), opt::flag("json")));
constexpr auto kCreateOptions = join(kSessionArgs, options(opt::text("name").required(), opt::flag("json")));
// Here project_id is a named option that may be left out, unlike the required positional of use,
// which is why the reader below takes it with opt_text.
constexpr auto kGetOptions = join(kSessionArgs, options(opt::text("project_id"), opt::flag("json")));

constexpr CommandSpec kUse = CommandSpec::leaf("use", kUseOptions)
                                 .with_about("Bind this directory to an owned project; does not open its canvas");
// Only the local binding file is touched, so it takes no session options at all.
constexpr CommandSpec kUnuse =
    CommandSpec::leaf("unuse", {}).with_about("Remove only the local project binding. Does not delete cloud data");
constexpr CommandSpec kList =
    CommandSpec::leaf("list", kListOptions).with_about("List owned projects, including pagination metadata");
constexpr CommandSpec kCreate = CommandSpec::leaf("create", kCreateOptions)
                                    .with_about("Create an empty project for task attribution; no canvas interaction");
constexpr CommandSpec kGet = CommandSpec::leaf("get", kGetOptions);

// Holds addresses, which a constexpr table can take only from objects with static storage, as
// these namespace-scope specs have.
constexpr const CommandSpec* kProjectsSubs[] = {&kUse, &kUnuse, &kList, &kCreate, &kGet};

}  // namespace

constexpr CommandSpec kCommand =
    CommandSpec::group("projects", kProjectsSubs)
        .with_about("Find, create or bind cloud projects using the API; never opens a browser");

ProjectsCommand read_command(const Matches& m) {
  return read_subcommand<ProjectsCommand>(
      m, kProjectsSubs,
      [](const Matches& s) {
        return UseArgs{read_session_args(s), s.text("project_id"), s.flag("json")};
      },
      [](const Matches&) { return Unuse{}; },
      [](const Matches& s) {
        return ListArgs{read_session_args(s), read_page_args(s), s.opt_text("keyword"), s.flag("json")};
      },
      [](const Matches& s) {
        return CreateArgs{read_session_args(s), s.text("name"), s.flag("json")};
      },
      [](const Matches& s) {
        return GetArgs{read_session_args(s), s.opt_text("project_id"), s.flag("json")};
      });
}

}  // namespace tandrel::cli::projects
