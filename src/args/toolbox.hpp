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
  PageArgs pages;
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
  std::optional<std::filesystem::path> output_dir;
  Observe observe;  // in help, --output-dir stands between --wait and the polling options
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

}  // namespace tandrel::args::toolbox
