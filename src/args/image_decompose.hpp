// The option records of `image layer-decompose`, `image batch`, the `image decompose` family and
// `image extract-palette`, as the parser fills them and the command bodies take them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "args/option_groups.hpp"

namespace tandrel::args::image {

struct LayerArgs {
  CanvasArgs canvas;
  SessionArgs session;
  std::string resource_id;
  std::optional<std::filesystem::path> output_dir;
  bool quote_only = false;
  std::optional<std::string> idempotency_key;
  bool json = false;
  // In help, --quote-only, --idempotency-key and --json stand between --wait and the polling options.
  Observe observe;
};

struct BatchArgs {
  SessionArgs session;
  CanvasArgs canvas;
  std::filesystem::path plan;
  std::filesystem::path output_dir;
  bool continue_on_error = false;
  bool json = false;
};

// Records of the decomposition commands (toolbox and projects have records of the same names).
// The decomposition listings page by an opaque cursor: --cursor and --limit.
struct CursorPage {
  std::optional<std::string> cursor;
  std::uint32_t limit = 50;
};

struct ListArgs {
  DecomposeCommonArgs common;
  std::optional<std::string> resource_id;
  std::optional<std::string> project_id;
  CursorPage page;
};

struct GetArgs {
  DecomposeCommonArgs common;
  std::string analysis_id;
  std::optional<std::filesystem::path> output;
  Observe observe;
};

struct RunArgs {
  CanvasArgs canvas;
  DecomposePlanArgs plan;
  std::string view_mode;
  std::string style_mode;
  bool quote_only = false;
  std::optional<std::string> idempotency_key;
  std::optional<std::filesystem::path> output_dir;
  Observe observe;
};

struct AnalyzeArgs {
  DecomposeCommonArgs common;
  std::string resource_id;
  std::string kind;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> idempotency_key;
  std::optional<std::filesystem::path> output;
  Observe observe;
};

struct RunsArgs {
  DecomposeCommonArgs common;
  std::string analysis_id;
  CursorPage page;
};

struct RetryArgs {
  CanvasArgs canvas;
  GetRunArgs run;
  std::vector<std::string> part_ids;
  bool quote_only = false;
  std::optional<std::string> idempotency_key;
};

struct ExtractArgs {
  std::filesystem::path file;
  std::uint8_t max_colors = 10;
  bool json = false;
};

}  // namespace tandrel::args::image
