// Running an exported toolbox plan: the template is fetched again and the plan refused when the
// template changed, every filled-in value is checked against the template's policies before
// anything is uploaded or paid, slot files are uploaded, then one quote and (unless only a quote
// is wanted) one task, optionally waited for, downloaded and reported into the canvas.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/toolbox.hpp"
#include "common/result.hpp"
#include "delivery/references.hpp"
#include "generation/toolbox.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// A control value of the plan under one of the template's control policies (`aspectRatioPolicy`,
// `resolutionPolicy`): a "fixed" or "hidden" policy keeps its default, refusing a different user
// value and dropping one when it has no default; any other mode takes the user value, else the
// default.
Result<std::optional<std::string>> resolve_template_control(const nlohmann::json& template_value,
                                                            std::string_view policy,
                                                            const std::optional<std::string>& user_value);

// The checks of a plan against its template, in the order a run takes them; the run resolves its
// canvas target after the first and chooses the binding after the second.

// The contract (published, same fingerprint) and the output type; returns the operation,
// "image.generate" or "video.generate".
Result<std::string> check_plan_contract(const ToolboxPlan& plan, const nlohmann::json& template_value);

// What the plan asks for beyond its controls.
struct PlanInputs {
  std::string prompt;  // trimmed
  // The filled slots in template order: the slot key and its resource or local file.
  std::vector<std::pair<std::string, delivery::ReferenceInput>> slots;
};

// The model, prompt, style-library and slot policies. Relative slot files are taken from the
// directory of `plan_path`; each must be an image whose size can be read.
Result<PlanInputs> check_plan_policies(const ToolboxPlan& plan, const nlohmann::json& template_value,
                                       const std::filesystem::path& plan_path);

// The model the plan's binding is published under.
std::string plan_binding_model(const ToolboxPlan& plan);

// The model inputs: the controls under the template's control policies and video settings, then
// through the model family's rules of `operation`.
Result<nlohmann::json> plan_model_inputs(const ToolboxPlan& plan, const nlohmann::json& template_value,
                                         std::string_view operation);

// `toolbox run`: always prints one JSON document.
Result<CommandOutput> run_toolbox_plan(const args::toolbox::RunArgs& args);

}  // namespace tandrel::generation
