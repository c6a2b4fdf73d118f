// `tasks`: listings with 16-bit pagination, the task-ID commands told apart only by alternative,
// download and wait.
#include <gtest/gtest.h>

#include "cli/tasks.hpp"
#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

using namespace tasks;
using rows::minutes;
using rows::Row;
using rows::seconds;

// `get`, `cancel` and `retry` share this record, so their rows differ only in the alternative
// wrapped around it.
ImageTaskGetArgs task(std::string id) { return {.task_id = std::move(id)}; }

TEST(CliTasks, Table) {
  // The values of a listing with no options given; `list` and `pending` must both fill them in.
  ImageTasksArgs first_page{.page = 1, .page_size = 20};
  // Pages stop at 65535, the largest 16-bit value, where `projects list` goes up to 4294967295.
  // 65536 has to be refused: stored in 16 bits it would wrap to 0, which is outside the range.
  // 500ms becomes {0, 500000000}, with no whole second. A timeout of -5s fails in two ways: as a
  // separate word it is not taken as a value, and joined with = it is refused as a duration.
  // Giving --output-dir twice is an error, so the last one does not silently win.
  std::vector<Row<TasksCommand>> table = {
      {{"tasks", "list"}, List{first_page}},
      {{"tasks", "pending"}, Pending{first_page}},
      {{"tasks", "list", "--page", "65535", "--page-size", "100", "--project-id", "p-1", "--status", "running",
        "--json"},
       List{{.json_session = {.json = true},
             .page = 65535,
             .page_size = 100,
             .project_id = "p-1",
             .status = "running"}}},
      {{"tasks", "pending", "--page-size", "1"}, Pending{{.page = 1, .page_size = 1}}},
      {{"tasks", "list", "--page", "0"}, "error: invalid value '0' for '--page <PAGE>': 0 is not in 1..=65535"},
      {{"tasks", "list", "--page", "65536"},
       "error: invalid value '65536' for '--page <PAGE>': 65536 is not in 1..=65535"},
      {{"tasks", "list", "--page-size", "101"},
       "error: invalid value '101' for '--page-size <PAGE_SIZE>': 101 is not in 1..=100"},
      {{"tasks", "quota", "--json", "--api-url", "https://a.example.test"},
       Quota{{.session = {.api = {.api_url = "https://a.example.test"}}, .json = true}}},
      {{"tasks", "quota", "--page", "1"}, "error: unexpected argument '--page' found"},
      {{"tasks", "get", "--task-id", "t-1"}, Get{task("t-1")}},
      {{"tasks", "cancel", "--task-id", "t-1"}, Cancel{task("t-1")}},
      {{"tasks", "retry", "--task-id", "t-1"}, Retry{task("t-1")}},
      {{"tasks", "retry"}, "error: the following required arguments were not provided:\n  --task-id <TASK_ID>"},
      {{"tasks", "download", "--task-id", "t-1", "--output-dir", "out"}, Download{{task("t-1"), "out"}}},
      {{"tasks", "download", "--task-id", "t-1"},
       "error: the following required arguments were not provided:\n  --output-dir <OUTPUT_DIR>"},
      {{"tasks", "download", "--task-id", "t-1", "--output-dir", "a", "--output-dir", "b"},
       "error: the argument '--output-dir <OUTPUT_DIR>' cannot be used multiple times"},
      {{"tasks", "wait", "--task-id", "t-1"}, Wait{{task("t-1"), seconds(2), minutes(10)}}},
      {{"tasks", "wait", "--task-id", "t-1", "--timeout", "90s", "--poll-interval", "500ms"},
       Wait{{task("t-1"), Duration{0, 500000000}, seconds(90)}}},
      {{"tasks", "wait", "--task-id", "t-1", "--timeout", "-5s"},
       "error: a value is required for '--timeout <TIMEOUT>' but none was supplied"},
      {{"tasks", "wait", "--task-id", "t-1", "--timeout=-5s"},
       "error: invalid value '-5s' for '--timeout <TIMEOUT>': duration must be a positive integer"},
      {{"tasks", "list", "--profile", "dev"}, List{first_page}},
  };
  // Comparing the variant and not just the args is what keeps a `retry` parsed as `cancel` from
  // passing.
  rows::check_rows<Tasks>(table, [](const Tasks& t) -> const TasksCommand& { return t.command; });
}

TEST(CliTasks, HelpShowsAboutLinesWhereTheyExist) {
  std::string group = rows::help_of({"tasks"});
  // A result of 0 means the group's help starts with this text; the search cannot match anywhere
  // else.
  EXPECT_EQ(group.rfind("Manage generation tasks across image, video, audio and 3D", 0), 0u);
  EXPECT_NE(group.find("retry     Retry a failed task once. The server may reserve credits again"), std::string::npos);
  // The newline right after the name shows that `cancel` has no description and that no padding is
  // written after it. `retry` above has both.
  EXPECT_NE(group.find("  cancel\n"), std::string::npos);
  // The default shown in help has to agree with `first_page` in the table, which expects a page
  // size of 20; changing the default means changing both.
  EXPECT_NE(rows::help_line(rows::help_of({"tasks", "list"}), "--page-size <PAGE_SIZE>").find("[default: 20]"),
            std::string::npos);
}

}  // namespace
}  // namespace tandrel::cli
