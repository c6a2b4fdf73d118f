// `canvas`: nodes pagination, attach defaults and durations, the two operation alternatives.
#include <gtest/gtest.h>

#include "cli/canvas.hpp"
#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

using namespace canvas;
using rows::minutes;
using rows::Row;
using rows::seconds;

// Checks `canvas` parsing and help: page bounds, attach durations, and the get and retry
// operations. Both operations take the same argument record, so one builder supplies the expected
// defaults for either, a 2 second poll and a 2 minute timeout. The table wraps that record in the
// alternative the subcommand must choose and compares it whole. A separate test reads the help
// pages, where one option name carries different text per command.
OperationArgs operation(std::string id) {
  return {.operation_id = std::move(id), .observe = {.poll_interval = seconds(2), .timeout = minutes(2)}};
}

TEST(CliCanvas, Table) {
  // The row for this record gives its flags in mixed order and after the subcommand, so neither
  // order nor nesting may affect where a value lands.
  OperationArgs full = operation("op-1");
  full.session.api.api_url = "https://api.example.test/api/v1";
  full.project_id = "p-1";
  full.observe.wait = true;
  // The second member counts nanoseconds: 250ms is 250 * 1000000 = 250000000, with zero whole
  // seconds.
  full.observe.poll_interval = Duration{0, 250000000};
  full.observe.timeout = seconds(90);
  full.json = true;

  // Pages are tried at both sides of their limits: size 200 parses while 0 and 201 fail, and page
  // 4294967295 parses while 0 and 4294967296 fail. The project id " p 1 " must keep its spaces, so
  // it may not be trimmed. A timeout of "5m" must equal seconds(300), since durations hold plain
  // seconds, and "0s" is refused because a duration must be positive.
  std::vector<Row<CanvasCommand>> table = {
      {{"canvas", "nodes"}, Nodes{{.pages = {.page = 1, .page_size = 50}}}},
      {{"canvas", "nodes", "--project-id", " p 1 ", "--page", "4294967295", "--page-size", "200", "--json"},
       Nodes{{.project_id = " p 1 ", .pages = {.page = 4294967295u, .page_size = 200}, .json = true}}},
      {{"canvas", "nodes", "--page-size", "201"},
       "error: invalid value '201' for '--page-size <PAGE_SIZE>': 201 is not in 1..=200"},
      {{"canvas", "nodes", "--page-size", "0"},
       "error: invalid value '0' for '--page-size <PAGE_SIZE>': 0 is not in 1..=200"},
      {{"canvas", "nodes", "--page", "0"}, "error: invalid value '0' for '--page <PAGE>': 0 is not in 1..=4294967295"},
      {{"canvas", "nodes", "--page", "4294967296"},
       "error: invalid value '4294967296' for '--page <PAGE>': 4294967296 is not in 1..=4294967295"},
      {{"canvas", "nodes", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times"},
      {{"canvas", "attach", "--resource-id", "r-1"},
       Attach{{.resource_id = "r-1", .observe = {.poll_interval = seconds(2), .timeout = minutes(2)}}}},
      {{"canvas", "attach", "--resource-id=r-1", "--timeout", "5m", "--poll-interval", "500ms", "--operation-id",
        "op-7", "--wait", "--project-id", "p-1", "--json"},
       Attach{{.project_id = "p-1",
               .resource_id = "r-1",
               .operation_id = "op-7",
               .observe = {.wait = true, .poll_interval = Duration{0, 500000000}, .timeout = seconds(300)},
               .json = true}}},
      {{"canvas", "attach"},
       "error: the following required arguments were not provided:\n  --resource-id <RESOURCE_ID>"},
      {{"canvas", "attach", "--resource-id", "r", "--timeout=0s"},
       "error: invalid value '0s' for '--timeout <TIMEOUT>': duration must be positive"},
      {{"canvas", "operation", "get", "--operation-id", "op-1"}, Operation{Get{operation("op-1")}}},
      {{"canvas", "operation", "retry", "--operation-id", "op-1"}, Operation{Retry{operation("op-1")}}},
      {{"canvas", "operation", "retry", "--json", "--wait", "--project-id", "p-1", "--operation-id", "op-1",
        "--api-url", "https://api.example.test/api/v1", "--timeout", "90s", "--poll-interval", "250ms"},
       Operation{Retry{full}}},
      {{"canvas", "operation", "get"},
       "error: the following required arguments were not provided:\n  --operation-id <OPERATION_ID>"},
      {{"canvas", "operation", "--profile", "dev"},
       "error: 'tandrel-cli canvas operation' requires a subcommand but one was not provided\n"
       "  [subcommands: get, retry, help]"},
  };
  // The lambda hands over the whole union, so a get parsed as a retry fails even though their
  // arguments are equal. The rows run with an empty environment, which keeps the caller's own
  // variables out of the results.
  rows::check_rows<Canvas>(table, [](const Canvas& c) -> const CanvasCommand& { return c.command; });
}

// The fallback for an absent project id is described per command, so giving these options one
// common help text would break this test.
TEST(CliCanvas, ProjectIdHelpDiffersPerCommand) {
  EXPECT_NE(rows::help_line(rows::help_of({"canvas", "nodes"}), "--project-id <PROJECT_ID>")
                .find("Defaults to the current directory's verified project binding"),
            std::string::npos);
  // Here the search must find nothing: the attach help names no default.
  EXPECT_EQ(rows::help_line(rows::help_of({"canvas", "attach"}), "--project-id <PROJECT_ID>").find("Defaults"),
            std::string::npos);
  std::string get = rows::help_of({"canvas", "operation", "get"});
  EXPECT_NE(rows::help_line(get, "--project-id <PROJECT_ID>")
                .find("Defaults to the environment/account-scoped receipt, then directory binding"),
            std::string::npos);
  // With no description above it, the usage line has to be the very first text on the page.
  EXPECT_EQ(get.rfind("Usage:", 0), 0u) << "`canvas operation get` has no about line";
}

}  // namespace
}  // namespace tandrel::cli
