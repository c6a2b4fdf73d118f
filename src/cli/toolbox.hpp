// The `toolbox` command family: published templates listed with explicit pagination, one
// template's contract, an exported input plan, the template tags, and running an exported plan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/option_groups.hpp"

namespace tandrel::cli::toolbox {

struct ListArgs {
  ToolboxCommonArgs common;
  std::optional<std::string> query;
  std::optional<std::string> tag_id;
  bool favorite = false;
  bool recent = false;
  std::uint32_t page = 1;
  std::uint32_t page_size = 20;
  friend bool operator==(const ListArgs&, const ListArgs&) = default;
};

struct PlanArgs {
  TemplateArgs template_args;
  std::filesystem::path output;
  friend bool operator==(const PlanArgs&, const PlanArgs&) = default;
};

struct RunArgs {
  ToolboxCommonArgs common;
  CanvasArgs canvas;
  std::filesystem::path plan;
  bool quote_only = false;
  std::optional<std::string> idempotency_key;
  bool wait = false;
  std::optional<std::filesystem::path> output_dir;
  Duration poll_interval;
  Duration timeout;
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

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
