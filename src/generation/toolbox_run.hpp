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

// What a plan asks for once it has passed every check that needs only the plan, the template
// and the slot files.
struct CheckedPlan {
  std::string operation;  // "image.generate" or "video.generate"
  std::string model_id;   // the model the binding is published under
  nlohmann::json model_inputs;
  std::string prompt;  // trimmed
  // The filled slots in template order: the slot key and its resource or local file.
  std::vector<std::pair<std::string, delivery::ReferenceInput>> slots;
};

// Checks the plan against the template: the contract and output type, the model, prompt,
// style-library and slot policies, then the controls through the model family's rules. Relative
// slot files are taken from the directory of `plan_path`; each must be an image whose size can
// be read.
Result<CheckedPlan> check_toolbox_plan(const ToolboxPlan& plan, const nlohmann::json& template_value,
                                       const std::filesystem::path& plan_path);

// `toolbox run`: always prints one JSON document.
Result<CommandOutput> run_toolbox_plan(const args::toolbox::RunArgs& args);

}  // namespace tandrel::generation
