// The real command tree: its data is consistent, every leaf parses and reads back into its record,
// the root lists the 17 commands in order, and --profile works at any level.
#include <gtest/gtest.h>

#include "cli/root.hpp"
#include "support/tree_samples.hpp"

namespace tandrel::cli {
namespace {

// Reports each variable as unset, so that a TANDREL_PHONE on the machine running the tests cannot
// satisfy a required option.
const char* no_env(const char*) { return nullptr; }

TEST(CommandTree, DataIsConsistent) {
  auto problems = check_tree(kRootCommand);
  std::string all;
  // All problems are joined before the check, so one failing run prints the whole list and not
  // just the first entry.
  for (const auto& p : problems) all += p + "\n";
  EXPECT_TRUE(problems.empty()) << all;
}

TEST(CommandTree, EveryLeafParsesAndReadsBack) {
  // The samples are derived from the tree, so a command added there is tried without an edit here.
  // Each leaf is parsed twice, once with its minimal words and once with its full set.
  for (const auto& leaf : test::sample_leaves(kRootCommand)) {
    for (const auto* args : {&leaf.minimal, &leaf.full}) {
      SCOPED_TRACE(testing::PrintToString(*args));
      CliParse p = parse_cli(*args, no_env);
      ASSERT_FALSE(p.report) << p.report->text;
      ASSERT_TRUE(p.cli);
      // Compares only the top-level word: for a path that begins with `tasks`, the command must be
      // named `tasks`, whichever subcommand was parsed.
      EXPECT_EQ(command_name(p.cli->command), leaf.path.front());
    }
  }
}

TEST(CommandTree, TopLevelCommandsInOrder) {
  const char* order[] = {"canvas",   "profiles",   "toolbox", "login",     "projects", "models",
                         "palettes", "media-jobs", "text",    "functions", "tasks",    "resources",
                         "styles",   "audio",      "video",   "3d",        "image"};
  // Must be an ASSERT, because the loop below indexes `subcommands` up to the size of `order`.
  ASSERT_EQ(kRootCommand.subcommands.size(), std::size(order));
  for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(kRootCommand.subcommands[i]->name, order[i]);
  // A command added to the tree also needs its alternative in CliCommand. This compares the
  // counts, not the order.
  ASSERT_EQ(std::variant_size_v<CliCommand>, std::size(order));

  std::vector<std::string> args = {"/usr/local/bin/tandrel-cli", "--help"};
  CliParse help = parse_cli(args, no_env);
  ASSERT_TRUE(help.report);
  std::size_t at = 0;
  for (const char* name : order) {
    // Each search starts after the previous hit, so a name listed too early is not found. The
    // newline and two blanks tie the match to the start of an entry, which keeps a word such as
    // "video" inside a description from counting.
    auto found = help.report->text.find("\n  " + std::string(name), at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found + 1;
  }
}

TEST(CommandTree, ProfileAtAnyLevelGivesTheSameCli) {
  // The first word is the program name, which is why these lists start with "x".
  for (auto args : std::vector<std::vector<std::string>>{{"x", "--profile", "dev", "models", "--json"},
                                                         {"x", "models", "--profile", "dev", "--json"},
                                                         {"x", "models", "--json", "--profile=dev"}}) {
    CliParse p = parse_cli(args, no_env);
    ASSERT_TRUE(p.cli) << p.report->text;
    EXPECT_EQ(p.cli->profile, "dev");
    auto* models = std::get_if<Models>(&p.cli->command);
    ASSERT_TRUE(models);
    EXPECT_TRUE(models->args.json);
  }
  std::vector<std::string> none = {"x", "palettes"};
  CliParse p = parse_cli(none, no_env);
  ASSERT_TRUE(p.cli);
  EXPECT_EQ(p.cli->profile, std::nullopt);
}

TEST(CommandTree, HyphenLedValuesOnTheRealTree) {
  auto first_line = [](std::vector<std::string> args) {
    args.insert(args.begin(), "/pkg/bin/tandrel-cli");
    CliParse p = parse_cli(args, no_env);
    if (!p.report) return std::string("<parsed>");
    // An EXPECT is needed here: a failing ASSERT does a bare return, which does not compile in a
    // lambda that returns a string.
    EXPECT_EQ(p.report->exit_code, 2);
    return p.report->text.substr(0, p.report->text.find('\n'));
  };
  // Joined with =, the text -5s reaches the duration parser, which refuses it as not positive. As
  // a separate word it looks like an option, so --timeout is left without a value. --pitch-rate is
  // declared to take a separate -12, while --speech-rate is not and refuses -1.
  EXPECT_EQ(first_line({"canvas", "attach", "--resource-id", "r", "--timeout=-5s"}),
            "error: invalid value '-5s' for '--timeout <TIMEOUT>': duration must be a positive integer");
  EXPECT_EQ(first_line({"canvas", "attach", "--resource-id", "r", "--timeout", "-5s"}),
            "error: a value is required for '--timeout <TIMEOUT>' but none was supplied");
  EXPECT_EQ(first_line({"audio", "generate", "--model", "m", "--prompt", "p", "--pitch-rate", "-12"}), "<parsed>");
  EXPECT_EQ(first_line({"audio", "generate", "--model", "m", "--prompt", "p", "--speech-rate", "-1"}),
            "error: a value is required for '--speech-rate <SPEECH_RATE>' but none was supplied");
  EXPECT_EQ(first_line({"models", "--json=true"}),
            "error: unexpected value 'true' for '--json' found; no more were expected");
  // The two --profile words stand at different levels but count as the same option, so the second
  // is a repeat.
  EXPECT_EQ(first_line({"--profile", "a", "canvas", "--profile", "b", "nodes"}),
            "error: the argument '--profile <PROFILE>' cannot be used multiple times");
}

TEST(CommandTree, ConversionFailureIsAUsageError) {
  // A failure while turning the parsed words into a record is reported like a bad command line:
  // exit code 2, not on stdout. The usage line keeps only the last part of the program path.
  ParseReport r = conversion_failure_report(kRootCommand, "/opt/pkg/bin/tandrel-cli",
                                            Error("the following required argument was not provided: quote_only"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(r.to_stdout);
  EXPECT_EQ(r.text,
            "error: the following required argument was not provided: quote_only\n\n"
            "Usage: tandrel-cli [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace tandrel::cli
