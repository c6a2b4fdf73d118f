// The `text` command family: generate text, or turn a rough draft into a generation prompt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args/text.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::text {

// The records this family fills.
using namespace tandrel::args::text;

struct Generate {
  TextArgs args;
  friend bool operator==(const Generate&, const Generate&) = default;
};
struct Beautify {
  BeautifyArgs args;
  friend bool operator==(const Beautify&, const Beautify&) = default;
};

// One alternative per subcommand, in declaration order.
using TextCommand = std::variant<Generate, Beautify>;

// The `text` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `text`.
TextCommand read_command(const Matches& m);

}  // namespace tandrel::cli::text
