// Table rows for the command families: a command line and either the first paragraph of the
// usage error it must end with, or checks on the typed record it must parse into.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/root.hpp"

namespace tandrel::cli::testing {

struct Row {
  std::vector<std::string> args;  // after the program name
  std::string error;              // the usage error up to its usage line; empty when the line must parse
  std::function<void(const Cli&)> check = nullptr;
};

inline const char* no_env(const char*) { return nullptr; }

inline CliParse parse_words(const std::vector<std::string>& words, GetEnv env = no_env) {
  std::vector<std::string> args{"/opt/tandrel/bin/tandrel-cli"};
  args.insert(args.end(), words.begin(), words.end());
  return parse_cli(args, env);
}

inline std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The text of a usage error before the blank line that precedes its usage line.
inline std::string error_head(const ParseReport& r) { return r.text.substr(0, r.text.find("\n\n")); }

inline void run_rows(std::span<const Row> rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(joined(row.args));
    CliParse p = parse_words(row.args);
    if (!row.error.empty()) {
      ASSERT_TRUE(p.report) << "parsed, expected: " << row.error;
      EXPECT_EQ(p.report->exit_code, 2);
      EXPECT_FALSE(p.report->to_stdout);
      EXPECT_EQ(error_head(*p.report), row.error);
      continue;
    }
    ASSERT_TRUE(p.cli) << (p.report ? p.report->text : std::string("no result"));
    if (row.check) row.check(*p.cli);
  }
}

// The alternative `Alt` of a family's union, held by the top-level alternative `Top`.
template <class Alt, class Top>
const Alt& alternative(const Cli& cli) {
  static const Alt empty{};
  const auto* top = std::get_if<Top>(&cli.command);
  EXPECT_TRUE(top) << "another top-level command";
  if (!top) return empty;
  const auto* alt = std::get_if<Alt>(&top->command);
  EXPECT_TRUE(alt) << "another subcommand";
  return alt ? *alt : empty;
}

// The help page of a command path, as `--help` prints it.
inline std::string help_of(std::vector<std::string> path) {
  path.push_back("--help");
  CliParse p = parse_words(path);
  if (!p.report || !p.report->to_stdout) return "<no help>";
  return p.report->text;
}

// The help line of one option ("      --name <NAME>  help [default: x]"), without the indentation;
// empty when the page does not list it.
inline std::string option_line(const std::string& help, const std::string& long_name) {
  const std::string key = "  " + long_name;
  for (std::size_t at = help.find(key); at != std::string::npos; at = help.find(key, at + 1)) {
    const std::size_t end = at + key.size();
    if (end < help.size() && help[end] != ' ' && help[end] != '\n') continue;  // a longer name
    std::size_t start = help.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = help.substr(start, help.find('\n', at) - start);
    return line.substr(line.find_first_not_of(' '));
  }
  return {};
}

// Where the help page lists an option, or npos.
inline std::size_t option_position(const std::string& help, const std::string& long_name) {
  const std::string key = "  " + long_name;
  for (std::size_t at = help.find(key); at != std::string::npos; at = help.find(key, at + 1)) {
    const std::size_t end = at + key.size();
    if (end == help.size() || help[end] == ' ' || help[end] == '\n') return at;
  }
  return std::string::npos;
}

// Checks that the help page lists the options in this order.
inline void expect_option_order(const std::string& help, std::initializer_list<const char*> names) {
  std::size_t last = 0;
  for (const char* name : names) {
    const std::size_t at = option_position(help, name);
    ASSERT_NE(at, std::string::npos) << name << " missing in\n" << help;
    EXPECT_GT(at, last) << name << " out of order in\n" << help;
    last = at;
  }
}

// The line with its column padding collapsed to single spaces, for comparing help columns.
inline std::string squeezed(const std::string& line) {
  std::string out;
  for (char ch : line) {
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out += ch;
  }
  return out;
}

}  // namespace tandrel::cli::testing
