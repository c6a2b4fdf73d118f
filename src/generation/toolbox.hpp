// The toolbox catalogue: ready-made generation templates listed, shown and turned into an
// editable plan file ("tandrel.toolbox-plan.v1") that a later run submits. The plan is read
// strictly: every member required, unknown ones refused, one leading byte-order mark skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "args/toolbox.hpp"
#include "common/result.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

inline constexpr std::string_view kToolboxPlanSchema = "tandrel.toolbox-plan.v1";
inline constexpr std::uintmax_t kMaxToolboxPlanBytes = 1024 * 1024;

// One reference slot of a plan: an existing resource or a local image, filled in by the user.
struct Slot {
  std::optional<std::string> resource_id;
  std::optional<std::string> file;
  bool required = false;
};

// The template's settings chosen for a run; absent and null both mean "not set".
struct Controls {
  std::optional<std::string> mode;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> resolution;
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::string> background;
  std::optional<std::uint32_t> duration_seconds;
  std::optional<bool> generate_audio;
  std::optional<std::string> performance_tier;
};

struct ToolboxPlan {
  std::string schema_version;
  std::string template_id;
  std::string contract_fingerprint;
  std::string output_type;
  std::string model_id;
  std::string prompt;
  std::vector<std::string> style_item_ids;
  std::vector<std::pair<std::string, Slot>> references;  // in file order, keys unique
  Controls controls;
  nlohmann::json contract;
};

// "/api/v1/toolbox/templates/" + the ID as one encoded path segment; "template ID must not be
// empty" for a blank ID.
Result<std::string> build_template_path(std::string_view template_id);

// The public view of a template: its listed members that are present, plus presetReferenceCount.
nlohmann::json summarize_template(const nlohmann::json& template_value);

// Decodes plan text (the byte-order mark already handled by the caller or kept out).
Result<ToolboxPlan> decode_toolbox_plan(std::string_view text);
// Reads a plan file: at most 1 MiB by its size before reading, one leading BOM skipped.
Result<ToolboxPlan> read_toolbox_plan(const std::filesystem::path& path);

// The query of a template listing: page, pageSize, then q, tagId, favorite, recent when given.
std::string template_list_query(const args::toolbox::ListArgs& query);

// {items: public views, page: the answer's page or null}.
Result<nlohmann::json> toolbox_list(const args::toolbox::ListArgs& query);
// The public view of one template.
Result<nlohmann::json> toolbox_get(const args::SessionArgs& session, std::string_view template_id);
// The tag directory as answered.
Result<nlohmann::json> toolbox_tags(const args::SessionArgs& session);

// The plan of a template as `toolbox plan` writes it (a generic value, keys sorted), after the
// template checks.
Result<nlohmann::json> build_toolbox_plan(const nlohmann::json& template_value);

// Writes a new plan file for the template and returns {path, plan}. Refuses an existing output
// before any request.
Result<nlohmann::json> toolbox_plan(const args::SessionArgs& session, std::string_view template_id,
                                    const std::filesystem::path& output);

// The plan file bytes: pretty JSON, two-space indentation, no trailing newline.
std::string encode_toolbox_plan(const nlohmann::json& plan);

}  // namespace tandrel::generation
