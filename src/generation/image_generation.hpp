// Image generation, the body of `image generate` and `image turnaround`, which take their parsed
// records: every option is checked against the model's rules before the quote, then the task is
// created once, waited for, carried through the optional chain of server post-processing steps,
// downloaded and delivered into the project canvas.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/image_generation.hpp"
#include "common/result.hpp"
#include "delivery/references.hpp"
#include "generation/model_catalog.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// `image generate` on the built-in model --model names, with the references in typed order.
Result<CommandOutput> run_image_generation(const args::image::ImageGenerateArgs& args,
                                           std::vector<delivery::ReferenceInput> references);

// `image turnaround`: a multi-angle sheet of the one referenced subject, drawn by image
// generation on the one model that draws it.
Result<CommandOutput> run_image_turnaround(const args::image::TurnaroundArgs& args,
                                           std::vector<delivery::ReferenceInput> references);

// The defaults the chosen binding's endpoint publishes for the controls (`resolution`, `ratio`
// and `quality`, from its uiSchema fields), for the endpoint this request will use.
nlohmann::json endpoint_defaults(const nlohmann::json& binding_model, std::string_view mode, bool has_references);

// The endpoint default of `key` when the model has an enabled control of that key.
std::optional<std::string> endpoint_default_for_control(const std::vector<ModelControl>& controls,
                                                        const nlohmann::json& defaults, std::string_view key);

// `resourceId` when a non-empty text, else `id` when a non-empty text.
std::optional<std::string> post_process_source_id(const nlohmann::json& resource);

}  // namespace tandrel::generation
