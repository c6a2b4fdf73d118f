// `audio generate`: speech, music or a sound effect from one of the published audio models the
// command knows. Every option is checked against the model's controls and turned into its inputs
// before anything is sent; then the binding is chosen, the request quoted and the task created
// once, waited for, downloaded and reported like every generation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "args/audio.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// What the model's rules make of the options.
struct AudioRequest {
  std::string model;                    // the model key: trimmed, ASCII lower case
  nlohmann::json model_inputs;          // under the client keys
  std::optional<std::string> function;  // --function, else the model's own published function
};

// A rate multiplier (0.5 to 2, default 1) as a signed percentage change: 1.25 gives 25.
Result<std::int32_t> rate_multiplier_percent(std::optional<double> multiplier, std::string_view option_name);

// The model's rules, in the order their messages are given; a model none of them names is refused.
Result<AudioRequest> audio_request(const args::audio::AudioGenerateArgs& args);

Result<CommandOutput> run_audio_generation(const args::audio::AudioGenerateArgs& args);

}  // namespace tandrel::generation
