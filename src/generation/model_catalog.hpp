// The model catalogues: the offline snapshot of the image models this client can drive (their
// controls, defaults and allowed values, built in code on every call), its JSON record form, the
// three listings of `models` (published bindings, the public technical directory, the snapshot)
// and the model under which a model's binding is published. The listings return their rows; the
// dispatcher prints them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "args/option_groups.hpp"
#include "common/result.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

struct ModelOption {
  std::string value;
  std::string label;
};

struct ModelControl {
  std::string key;          // the command-line option name ("ratio" is --ratio)
  std::string request_key;  // the modelInputs member carrying the value
  std::string default_value;
  std::vector<ModelOption> options;
  bool disabled = false;  // only option is the default
};

struct BuiltinModel {
  std::string model_id;
  std::string model_name;
  std::uint32_t max_input_reference_images = 0;
  std::uint32_t style_library_reference_reservation = 2;
  std::vector<ModelControl> controls;
  // Settings the model always uses, in their stored order.
  std::vector<std::pair<std::string, std::string>> fixed_settings;
};

// The 17 snapshot entries in their fixed order.
std::vector<BuiltinModel> builtin_image_models();

// The entry whose model ID equals `model_id` with surrounding white space removed (exact,
// case-sensitive).
std::optional<BuiltinModel> find_builtin_model(std::string_view model_id);

// The record form shown to users: empty controls and fixed settings are left out, `disabled`
// appears only when true.
nlohmann::json builtin_model_to_json(const BuiltinModel& model);

enum class ModelSource { published, technical, builtin };

// --builtin, --technical, else the published bindings.
ModelSource model_source(const args::ModelsArgs& args);

// The rows of a listing for the kind "image", "audio", "video" or "3d"; all or nothing.
Result<nlohmann::json> list_models(const args::ModelsArgs& args, std::string_view kind);

// The next element of the public directory, from `cursor` on, whose modelType is the kind, as a
// copy with the snapshot record under `settings` when there is one. Advances `cursor`.
std::optional<nlohmann::json> next_model_of_type(const nlohmann::json& directory, std::size_t& cursor,
                                                 std::string_view kind);

// The text table of a listing: published rows with function and binding columns, the others
// with model ID and name only.
std::string format_model_table(const nlohmann::json& rows, ModelSource source);

// The model under which a model's binding is published (mode and per-input variants map to
// their family's ID); any other ID unchanged.
std::string binding_model_id(std::string_view model_id);

}  // namespace tandrel::generation
