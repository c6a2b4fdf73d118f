// `projects`: the positional project ID of `use`, the option-less `unuse`, pagination of `list`.
#include <gtest/gtest.h>

#include "cli/projects.hpp"
#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

using namespace projects;
using rows::Row;

TEST(CliProjects, Table) {
  // Numbers are checked against their range while parsing: a page runs from 1 to 4294967295 and a
  // page size from 1 to 100, so 0 and 101 are refused and both ends are accepted. A leading plus
  // is allowed, so `--page=+2` gives 2. The blanks in " cat " are kept. `unuse` refuses --json and
  // --session-file but accepts --profile, which belongs to the Cli and leaves no trace in Unuse.
  // `get` needs no project ID; the field then stays at its default.
  std::vector<Row<ProjectsCommand>> table = {
      {{"projects", "use", "p-1"}, Use{{.project_id = "p-1"}}},
      {{"projects", "use", "--json", "--session-file", "s.json", "p-1"},
       Use{{.session = {.session_file = "s.json"}, .project_id = "p-1", .json = true}}},
      {{"projects", "use"}, "error: the following required arguments were not provided:\n  <PROJECT_ID>"},
      {{"projects", "use", "p-1", "p-2"}, "error: unexpected argument 'p-2' found"},
      {{"projects", "unuse"}, Unuse{}},
      {{"projects", "unuse", "--json"}, "error: unexpected argument '--json' found"},
      {{"projects", "unuse", "--session-file", "s.json"}, "error: unexpected argument '--session-file' found"},
      {{"projects", "unuse", "--profile", "dev"}, Unuse{}},
      {{"projects", "list"}, List{{.pages = {.page = 1, .page_size = 20}}}},
      {{"projects", "list", "--page", "4294967295", "--page-size", "100", "--keyword", " cat ", "--json"},
       List{{.pages = {.page = 4294967295u, .page_size = 100}, .keyword = " cat ", .json = true}}},
      {{"projects", "list", "--page-size=1", "--page=+2"}, List{{.pages = {.page = 2, .page_size = 1}}}},
      {{"projects", "list", "--page", "0"}, "error: invalid value '0' for '--page <PAGE>': 0 is not in 1..=4294967295"},
      {{"projects", "list", "--page-size", "101"},
       "error: invalid value '101' for '--page-size <PAGE_SIZE>': 101 is not in 1..=100"},
      {{"projects", "create", "--name", "Forest kit"}, Create{{.name = "Forest kit"}}},
      {{"projects", "create", "--json"}, "error: the following required arguments were not provided:\n  --name <NAME>"},
      {{"projects", "get"}, Get{}},
      {{"projects", "get", "--project-id", "p-9", "--json"}, Get{{.project_id = "p-9", .json = true}}},
  };
  rows::check_rows<Projects>(table, [](const Projects& p) -> const ProjectsCommand& { return p.command; });
}

TEST(CliProjects, HelpShowsAboutLinesAndThePositional) {
  std::string group = rows::help_of({"projects"});
  // The padding is part of the expected text: `use` plus five blanks and `unuse` plus three both
  // put the description eight characters after the start of the name. A longer subcommand name
  // could widen the column and change both strings.
  EXPECT_NE(group.find("use     Bind this directory to an owned project; does not open its canvas"), std::string::npos);
  EXPECT_NE(group.find("unuse   Remove only the local project binding. Does not delete cloud data"), std::string::npos);
  std::string use = rows::help_of({"projects", "use"});
  EXPECT_NE(use.find("Usage: tandrel-cli projects use [OPTIONS] <PROJECT_ID>"), std::string::npos);
  std::string get = rows::help_of({"projects", "get"});
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the help begins with `Usage:`.
  EXPECT_EQ(get.rfind("Usage:", 0), 0u) << "`projects get` has no about line";
}

}  // namespace
}  // namespace tandrel::cli
