// `toolbox`: list pagination, the template commands, and the conflicts of `run --quote-only`.
#include <gtest/gtest.h>

#include "cli/toolbox.hpp"
#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

using namespace toolbox;
using rows::minutes;
using rows::Row;
using rows::seconds;

// Expected result for a run that types just --plan, with a 20 minute default timeout. Designated
// initializers must follow the order in which the members are declared, and members left out take
// their defaults.
RunArgs run_args(std::filesystem::path plan) {
  return {.plan = std::move(plan), .observe = {.poll_interval = seconds(2), .timeout = minutes(20)}};
}

TEST(CliToolbox, Table) {
  RunArgs waiting = run_args("plan.json");
  waiting.observe.wait = true;
  waiting.output_dir = "out";
  // Assigns a whole new canvas value, so a member not named here would go back to its default.
  waiting.canvas = {.project_id = "p-1", .no_attach = true};
  waiting.common.json = true;
  RunArgs quote = run_args("plan.json");
  quote.quote_only = true;
  quote.idempotency_key = "k-1";
  // Replaces the 20 minutes from run_args() to match --timeout 30s; the poll interval keeps its 2
  // seconds.
  quote.observe.timeout = seconds(30);

  // Page size is tried at both edges, 1 and 100, and one step outside them, 0 and 101. Page
  // numbers also start at 1. Run is written as toolbox::Run because a TEST body is a member of a
  // class derived from the library's Test class, whose own Run member would be found first.
  std::vector<Row<ToolboxCommand>> table = {
      {{"toolbox", "list"}, List{{.pages = {.page = 1, .page_size = 20}}}},
      {{"toolbox", "list", "--query", "sword", "--tag-id", "t-1", "--favorite", "--recent", "--page", "3",
        "--page-size", "100", "--json"},
       List{{.common = {.json = true},
             .query = "sword",
             .tag_id = "t-1",
             .favorite = true,
             .recent = true,
             .pages = {.page = 3, .page_size = 100}}}},
      {{"toolbox", "list", "--page-size", "1"}, List{{.pages = {.page = 1, .page_size = 1}}}},
      {{"toolbox", "list", "--page-size", "101"},
       "error: invalid value '101' for '--page-size <PAGE_SIZE>': 101 is not in 1..=100"},
      {{"toolbox", "list", "--page-size", "0"},
       "error: invalid value '0' for '--page-size <PAGE_SIZE>': 0 is not in 1..=100"},
      {{"toolbox", "list", "--page", "0"}, "error: invalid value '0' for '--page <PAGE>': 0 is not in 1..=4294967295"},
      {{"toolbox", "get", "--template-id", "tpl"}, Get{{.template_id = "tpl"}}},
      {{"toolbox", "get"}, "error: the following required arguments were not provided:\n  --template-id <TEMPLATE_ID>"},
      {{"toolbox", "plan", "--template-id", "tpl", "--output", "plan.json", "--json"},
       Plan{{.template_args = {.common = {.json = true}, .template_id = "tpl"}, .output = "plan.json"}}},
      {{"toolbox", "plan", "--template-id", "tpl"},
       "error: the following required arguments were not provided:\n  --output <OUTPUT>"},
      {{"toolbox", "tags", "--json", "--session-file", "s.json"},
       Tags{{.session = {.session_file = "s.json"}, .json = true}}},
      {{"toolbox", "tags", "--page", "1"}, "error: unexpected argument '--page' found"},
      {{"toolbox", "run", "--plan", "plan.json"}, toolbox::Run{run_args("plan.json")}},
      {{"toolbox", "run", "--plan", "plan.json", "--wait", "--output-dir", "out", "--no-attach", "--project-id", "p-1",
        "--json"},
       toolbox::Run{waiting}},
      {{"toolbox", "run", "--plan", "plan.json", "--quote-only", "--idempotency-key", "k-1", "--timeout", "30s"},
       toolbox::Run{quote}},
      {{"toolbox", "run", "--plan", "p", "--quote-only", "--wait"},
       "error: the argument '--quote-only' cannot be used with '--wait'"},
      {{"toolbox", "run", "--plan", "p", "--output-dir", "o", "--quote-only"},
       "error: the argument '--quote-only' cannot be used with '--output-dir <OUTPUT_DIR>'"},
      {{"toolbox", "run"}, "error: the following required arguments were not provided:\n  --plan <PLAN>"},
      {{"toolbox", "run", "--plan", "p", "--poll-interval", "2h"},
       "error: invalid value '2h' for '--poll-interval <POLL_INTERVAL>': duration must end in ms, s, or m"},
  };
  // Returns a reference to the command held in the parsed Toolbox; the explicit return type avoids
  // a copy.
  rows::check_rows<Toolbox>(table, [](const Toolbox& t) -> const ToolboxCommand& { return t.command; });
}

TEST(CliToolbox, HelpShowsAboutLinesWhereTheyExist) {
  std::string group = rows::help_of({"toolbox"});
  // The match must be at index 0, so the page opens directly with its usage line and nothing
  // stands before it.
  EXPECT_EQ(group.rfind("Usage:", 0), 0u) << "the toolbox node has no about line";
  // Searches the raw page, so the two spaces between name and description are part of the
  // expectation.
  EXPECT_NE(group.find("list  Query published templates with explicit pagination"), std::string::npos);
  // The line break right after the name shows that tags has no description.
  EXPECT_NE(group.find("  tags\n"), std::string::npos);
  EXPECT_NE(rows::help_line(rows::help_of({"toolbox", "plan"}), "--output <OUTPUT>")
                .find("New file; existing plans are never overwritten"),
            std::string::npos);
  // The default is shown in the form a user would type, 20m, and must agree with the minutes(20)
  // in run_args().
  EXPECT_NE(rows::help_line(rows::help_of({"toolbox", "run"}), "--timeout <TIMEOUT>").find("[default: 20m]"),
            std::string::npos);
}

}  // namespace
}  // namespace tandrel::cli
