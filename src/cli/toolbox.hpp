// The `toolbox` command family: published templates listed with explicit pagination, one
// template's contract, an exported input plan, the template tags, and running an exported plan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "args/toolbox.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::toolbox {

// The records this family fills.
using namespace tandrel::args::toolbox;

struct List {
  ListArgs args;
  friend bool operator==(const List&, const List&) = default;
};
struct Get {
  TemplateArgs args;
  friend bool operator==(const Get&, const Get&) = default;
};
struct Plan {
  PlanArgs args;
  friend bool operator==(const Plan&, const Plan&) = default;
};
struct Tags {
  ToolboxCommonArgs args;
  friend bool operator==(const Tags&, const Tags&) = default;
};
struct Run {
  RunArgs args;
  friend bool operator==(const Run&, const Run&) = default;
};

// One alternative per subcommand, in declaration order.
using ToolboxCommand = std::variant<List, Get, Plan, Tags, Run>;

// The `toolbox` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `toolbox`.
ToolboxCommand read_command(const Matches& m);

}  // namespace tandrel::cli::toolbox
