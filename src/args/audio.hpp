// The option records of the `audio` command family, as the parser fills them and the command
// bodies take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "args/option_groups.hpp"

namespace tandrel::args::audio {

// The parser checks only the number form of --start and --end; their order and bounds are the
// media job's rules, applied when the command runs.
struct AudioProcessArgs {
  CanvasArgs canvas;
  ResourceToolArgs tool;
  double start = 0;
  std::optional<double> end;
  std::string format;  // mp3 or wav
  bool normalize = false;
  friend bool operator==(const AudioProcessArgs&, const AudioProcessArgs&) = default;
};

// Which model takes which option is decided by the per-model request rules; an absent option
// stays absent (a seed of 0 is a seed).
struct AudioGenerateArgs {
  std::optional<double> speech_rate;
  std::optional<std::int32_t> pitch_rate;
  std::optional<double> loudness_rate;
  std::optional<std::uint32_t> duration_seconds;
  GenerationArgs generation;
  bool lyrics_optimizer = false;
  std::optional<std::string> audio_format;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> duration_ms;
  std::optional<std::int64_t> seed;
  std::optional<std::string> mode;
  std::optional<std::string> model_version;
  bool instrumental = false;
  bool stream = false;
  friend bool operator==(const AudioGenerateArgs&, const AudioGenerateArgs&) = default;
};

}  // namespace tandrel::args::audio
