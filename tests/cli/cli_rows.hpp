// Table rows for the command families: an argument vector and either the record its parse must
// yield (compared whole, member by member) or the message of the usage error it must stop with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/root.hpp"
#include "cli_table.hpp"

namespace tandrel::cli::rows {

using testing::joined;
using testing::no_env;

inline CliParse parse(const std::vector<std::string>& words, GetEnv env = no_env) {
  return testing::parse_words(words, env);
}

// A usage error without its usage line and closing hint: everything before the first blank line.
inline std::string error_message(const ParseReport& report) { return testing::error_head(report); }

// Durations as the records hold them.
constexpr Duration seconds(std::uint64_t s) { return Duration{s, 0}; }
constexpr Duration minutes(std::uint64_t m) { return Duration{m * 60, 0}; }

template <class Expected>
struct Row {
  std::vector<std::string> argv;
  std::variant<Expected, std::string> expect;
};

// Runs every row; `get` takes the family's value out of its CliCommand alternative `Alt`.
template <class Alt, class Expected, class Get>
void check_rows(const std::vector<Row<Expected>>& rows, Get get, GetEnv env = no_env) {
  for (const auto& row : rows) {
    SCOPED_TRACE(joined(row.argv));
    CliParse p = parse(row.argv, env);
    if (const auto* message = std::get_if<std::string>(&row.expect)) {
      ASSERT_TRUE(p.report) << "parsed, but a usage error was expected";
      EXPECT_EQ(error_message(*p.report), *message);
      EXPECT_EQ(p.report->exit_code, 2);
      EXPECT_FALSE(p.report->to_stdout);
      continue;
    }
    ASSERT_TRUE(p.cli) << p.report->text;
    const Alt* alt = std::get_if<Alt>(&p.cli->command);
    ASSERT_NE(alt, nullptr) << "another top-level command was chosen";
    EXPECT_TRUE(get(*alt) == std::get<Expected>(row.expect)) << "the parsed record differs";
  }
}

// The help text that `-h` prints for a command path.
inline std::string help_of(const std::vector<std::string>& path) {
  std::string help = testing::help_of(path);
  if (help == "<no help>") {
    ADD_FAILURE() << "no help for " << joined(path);
    return {};
  }
  return help;
}

// The help line of one option (or positional), found by its display text ("--type <KIND>").
inline std::string help_line(const std::string& help, std::string_view display) {
  std::string needle = "  " + std::string(display);
  std::size_t at = help.find(needle);
  if (at == std::string::npos) return {};
  std::size_t end = help.find('\n', at);
  return help.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace tandrel::cli::rows
