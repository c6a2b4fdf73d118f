// `audio process`: trimming, format conversion and loudness normalisation of one owned audio
// resource through the generic tool endpoint.
#pragma once

#include "args/audio.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::delivery {

// The processed audio comes back in the format asked for, so the output carries its extension.
Result<CommandOutput> run_audio_process(const args::audio::AudioProcessArgs& args);

}  // namespace tandrel::delivery
