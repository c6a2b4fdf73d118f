// The group commands of the canvas-to-audio families: alone they print their own help on standard
// error and stop with status 2; `help PATH` prints the same help on standard output.
#include <gtest/gtest.h>

#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

// Runs each group through the parser twice, once alone and once behind `help`, and compares both
// reports with the text from rows::help_of. The text must be identical; what differs is the stream
// and the exit status, 2 against 0. A new group is covered by adding its path to the list.
TEST(CliFamilyNodes, AlonePrintTheirHelpAsAUsageError) {
  const std::vector<std::vector<std::string>> nodes = {
      {"canvas"}, {"canvas", "operation"}, {"profiles"}, {"toolbox"}, {"projects"}, {"media-jobs"}, {"text"},
      {"tasks"},  {"resources"},           {"styles"},   {"audio"},
  };
  for (const auto& path : nodes) {
    SCOPED_TRACE(rows::joined(path));
    CliParse alone = rows::parse(path);
    ASSERT_TRUE(alone.report);
    EXPECT_FALSE(alone.report->to_stdout);
    EXPECT_EQ(alone.report->exit_code, 2);
    std::string help = rows::help_of(path);
    EXPECT_EQ(alone.report->text, help);
    // Guards against a help text that matches on both sides but lists no subcommands.
    EXPECT_NE(help.find("\nCommands:\n"), std::string::npos);

    // Turns a path such as {canvas, operation} into the words `help canvas operation`.
    std::vector<std::string> via_help = {"help"};
    via_help.insert(via_help.end(), path.begin(), path.end());
    CliParse asked = rows::parse(via_help);
    ASSERT_TRUE(asked.report);
    EXPECT_TRUE(asked.report->to_stdout);
    EXPECT_EQ(asked.report->exit_code, 0);
    EXPECT_EQ(asked.report->text, help);
  }
}

TEST(CliFamilyNodes, GlobalProfileIsAcceptedAtEveryLevelButOnlyOnce) {
  // The range expression is a temporary vector, which the loop keeps alive until it ends, so
  // binding its rows by reference is valid.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--profile", "dev", "canvas", "operation", "get", "--operation-id", "o"},
                                             {"canvas", "--profile", "dev", "operation", "get", "--operation-id", "o"},
                                             {"canvas", "operation", "get", "--operation-id", "o", "--profile=dev"}}) {
    SCOPED_TRACE(rows::joined(words));
    CliParse p = rows::parse(words);
    ASSERT_TRUE(p.cli) << p.report->text;
    EXPECT_EQ(p.cli->profile, "dev");
  }
  // The two uses sit at different levels, one before the first command word and one after the
  // last, and still count as a repeat.
  CliParse twice = rows::parse({"--profile", "a", "styles", "list", "--profile", "b"});
  ASSERT_TRUE(twice.report);
  EXPECT_EQ(rows::error_message(*twice.report),
            "error: the argument '--profile <PROFILE>' cannot be used multiple times");
}

}  // namespace
}  // namespace tandrel::cli
