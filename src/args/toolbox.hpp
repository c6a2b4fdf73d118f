// The option records of the `toolbox` command family, as the parser fills them and the command
// bodies take them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "args/option_groups.hpp"

namespace tandrel::args::toolbox {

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

}  // namespace tandrel::args::toolbox
