// The `toolbox` command family: published templates listed with explicit pagination, one
// template's contract, an exported input plan, the template tags, and running an exported plan.
#pragma once

#include <variant>

#include "args/toolbox.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::toolbox {

// The records this family fills.
using namespace tandrel::args::toolbox;

using List = Subcommand<struct ToolboxListTag, ListArgs>;
using Get = Subcommand<struct ToolboxGetTag, TemplateArgs>;
using Plan = Subcommand<struct ToolboxPlanTag, PlanArgs>;
using Tags = Subcommand<struct ToolboxTagsTag, ToolboxCommonArgs>;
using Run = Subcommand<struct ToolboxRunTag, RunArgs>;

// One alternative per subcommand, in declaration order.
using ToolboxCommand = std::variant<List, Get, Plan, Tags, Run>;

// The `toolbox` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `toolbox`.
ToolboxCommand read_command(const Matches& m);

}  // namespace tandrel::cli::toolbox
