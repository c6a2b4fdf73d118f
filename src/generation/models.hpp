// The model catalogues: the offline snapshot of the image models this client can drive (their
// controls, defaults and allowed values, built in code on every call), its JSON record form, and
// the three listings of `models` (published bindings, the public technical directory, the
// snapshot). The listings return their rows; the dispatcher prints them.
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

// ---- image option rules -------------------------------------------------------------------

// The pixel size of a resolved reference image; 0 where the resource does not say (or says
// something that is not an unsigned integer).
struct ReferenceDimensions {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The image options of one generation, as typed.
struct ImageOptions {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  BuiltinModel model;
  std::string prompt;
  std::optional<std::string> mode;
  std::optional<std::string> resolution;
  std::optional<std::string> ratio;
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::string> background;
  std::vector<ReferenceDimensions> references;  // in order
};

// ---- 3D option rules ----------------------------------------------------------------------

// The 3D options as typed; a text counts as present even when empty.
struct ThreeDModelOptions {
  std::optional<bool> should_remesh;
  std::optional<bool> hd_texture;
  std::optional<bool> image_enhancement;
  std::optional<bool> should_texture;
  std::optional<bool> enable_pbr;
  std::optional<std::string> meshy_model_type;
  std::optional<std::string> pose_mode;
  std::optional<std::string> ai_model;
  std::optional<std::string> mode;
  std::optional<std::uint32_t> target_polycount;
  std::optional<std::string> topology;
  std::optional<std::string> negative_prompt;
  std::optional<std::string> texture_prompt;
};

// Writers that put an option into modelInputs only when it was given (texts trimmed, and only
// when not empty after trimming).
void put_trimmed_text(nlohmann::json& inputs, const char* key, const std::optional<std::string>& text);
void put_optional_bool(nlohmann::json& inputs, const char* key, std::optional<bool> value);
void put_optional_count(nlohmann::json& inputs, const char* key, std::optional<std::uint32_t> value);

// Stores the Meshy members into modelInputs and checks their combinations.
Status validate_meshy_options(nlohmann::json& inputs, const ThreeDModelOptions& options);
// Keeps Meshy options away from Tripo3D models.
Status reject_meshy_options_for_tripo(const ThreeDModelOptions& options);

// ---- video option rules -------------------------------------------------------------------

struct VideoOptions {
  std::optional<std::uint32_t> duration_seconds;  // 5 when absent
  std::optional<std::string> ratio;               // "16:9" when absent
  std::optional<std::string> resolution;          // the model's default when absent
  std::optional<std::string> performance_tier;
  bool generate_audio = false;
};

struct VideoModelInputs {
  std::string model_id;  // trimmed, ASCII lower case
  nlohmann::json model_inputs;
  std::uint32_t reference_limit = 0;
};

// Checks the options against the video model's rules; other models are refused with a pointer
// to the live catalogue.
Result<VideoModelInputs> validate_video_options(std::string_view model_id, const VideoOptions& options);

// Checks the options against the model family's rules and builds the request's modelInputs.
Result<nlohmann::json> validate_image_options(const ImageOptions& options);

// The model under which a model's binding is published (mode and per-input variants map to
// their family's ID); any other ID unchanged.
std::string binding_model_id(std::string_view model_id);

bool is_gpt_image_2_5_model(std::string_view model_id);

// Both multiples of 16, at most 32768 each, and 655360..=8294400 pixels.
bool is_valid_gpt_image_2_size(std::uint64_t width, std::uint64_t height);

// A rate multiplier (0.5 to 2, default 1) as a signed percentage change: 1.25 gives 25.
Result<std::int32_t> rate_multiplier_percent(std::optional<double> multiplier, std::string_view option_name);

}  // namespace tandrel::generation
