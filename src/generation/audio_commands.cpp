/*
 * Turns the options of an audio command into a model request and runs it as a quoted generation
 * task. audio_request normalizes the model name, refuses options that do not belong to the model
 * and lets model_inputs pick the builder for that model's JSON inputs. run_audio_generation calls
 * it first, so bad options are reported before an API context is opened. It then resolves the
 * canvas target and the function binding, persists the canvas operation and runs the task, or
 * stops at the quote when asked to.
 */
#include "generation/audio_commands.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "common/ascii_text.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/task_lifecycle.hpp"
#include "generation/function_catalog.hpp"
#include "output/public_output.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;

namespace {

constexpr std::string_view kOperation = "audio.generate";
constexpr std::string_view kSeedAudio = "volces_seed_audio_1_0";
constexpr std::string_view kSeedAudioFunction = "audio.speech.generate";
constexpr std::string_view kCorvane = "corvane_sound_effects";
constexpr std::string_view kElevenEffects = "elevenlabs_sound_effects";
constexpr std::string_view kMiniMax = "minimax_music_25";
constexpr std::string_view kElevenMusic = "elevenlabs_music_generator";
constexpr std::string_view kMureka = "mureka";

// Callers with text name T as std::string_view explicitly, because a std::string argument and a
// list of literals would not deduce to one type.
template <class T>
bool is_one_of(const T& value, std::initializer_list<T> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// An absent option stays absent, so the caller's value_or can still supply the default.
std::optional<std::string> lowered(const std::optional<std::string>& text) {
  return text ? std::optional<std::string>(ascii_lower(*text)) : std::nullopt;
}

// The options that shape music; none of them means anything to a sound effect.
bool has_music_controls(const args::audio::AudioGenerateArgs& a) {
  // Optional values count by being given and not by their value, so a seed of 0 is still a music
  // control.
  return a.lyrics_optimizer || a.audio_format || a.sample_rate || a.bitrate || a.duration_ms || a.seed || a.mode ||
         a.model_version || a.instrumental || a.stream;
}

Result<json> seed_audio_inputs(const args::audio::AudioGenerateArgs& a) {
  // Lists the options itself instead of calling has_music_controls, because speech does accept an
  // audio format and a sample rate.
  if (a.bitrate || a.duration_ms || a.lyrics_optimizer || a.seed || a.mode || a.model_version || a.instrumental ||
      a.stream) {
    return Error("SeedAudio speech does not support music controls or streaming");
  }
  const std::string format = lowered(a.audio_format).value_or("mp3");
  if (!is_one_of<std::string_view>(format, {"mp3", "wav", "pcm", "ogg_opus"})) {
    return Error("SeedAudio --audio-format must be mp3, wav, pcm, or ogg_opus");
  }
  const std::uint32_t rate = a.sample_rate.value_or(24000);
  if (!is_one_of<std::uint32_t>(rate, {8000, 16000, 24000, 32000, 44100, 48000})) {
    return Error("SeedAudio --sample-rate must be 8000, 16000, 24000, 32000, 44100, or 48000");
  }
  const std::int32_t pitch = a.pitch_rate.value_or(0);
  if (pitch < -12 || pitch > 12) return Error("--pitch-rate must be between -12 and 12");
  TRY_ASSIGN(std::int32_t speech, rate_multiplier_percent(a.speech_rate, "--speech-rate"));
  TRY_ASSIGN(std::int32_t loudness, rate_multiplier_percent(a.loudness_rate, "--loudness-rate"));
  // Defaults are written out and not omitted. With no options given this sends mp3 at 24000, and 0
  // for speech rate, pitch and loudness, where 0 means no change to the rates.
  return json{{"count", 1},
              {"audioFormat", format},
              {"audioSampleRate", rate},
              {"audioSpeechRate", speech},
              {"audioPitchRate", pitch},
              {"audioLoudnessRate", loudness}};
}

// The accepted values are narrower than for SeedAudio: ogg_opus, 8000 and 48000 are refused here.
// Defaults are sent explicitly, as mp3, a bitrate of 256000 and a sample rate of 44100.
Result<json> minimax_inputs(const args::audio::AudioGenerateArgs& a) {
  const std::string format = lowered(a.audio_format).value_or("mp3");
  if (!is_one_of<std::string_view>(format, {"mp3", "wav", "pcm"})) {
    return Error("--audio-format must be mp3, wav, or pcm");
  }
  const std::uint32_t bitrate = a.bitrate.value_or(256000);
  if (!is_one_of<std::uint32_t>(bitrate, {32000, 64000, 128000, 256000})) {
    return Error("--bitrate must be 32000, 64000, 128000, or 256000");
  }
  const std::uint32_t rate = a.sample_rate.value_or(44100);
  if (!is_one_of<std::uint32_t>(rate, {16000, 24000, 32000, 44100})) {
    return Error("--sample-rate must be 16000, 24000, 32000, or 44100");
  }
  return json{{"lyricsOptimizer", a.lyrics_optimizer},
              {"audioFormat", format},
              {"audioBitrate", bitrate},
              {"audioSampleRate", rate}};
}

Result<json> mureka_inputs(const args::audio::AudioGenerateArgs& a) {
  const std::string mode = lowered(a.mode).value_or("instrumental");
  const std::string version = lowered(a.model_version).value_or("auto");
  // The mode decides which further members are added: a model version for instrumental and song,
  // streaming for instrumental alone, and a duration with the instrumental flag for
  // prompt_to_song.
  json inputs = {{"count", 1}, {"audioGenerationMode", mode}};
  if (mode == "instrumental") {
    if (!is_one_of<std::string_view>(version, {"auto", "mureka-6", "mureka-7.5"})) {
      return Error("Mureka instrumental --model-version must be auto, mureka-6, or mureka-7.5");
    }
    inputs["modelVersion"] = version;
    inputs["streaming"] = a.stream;
  } else if (mode == "song") {
    if (!is_one_of<std::string_view>(version,
                                     {"auto", "mureka-6", "mureka-7.5", "mureka-o1", "mureka-8", "mureka-9"})) {
      return Error("Mureka song --model-version is not supported");
    }
    inputs["modelVersion"] = version;
  } else if (mode == "prompt_to_song") {
    // There is no default duration in this mode, and only the listed lengths pass: 60000 is
    // accepted, 90000 is not.
    if (!a.duration_ms) return Error("Mureka prompt_to_song requires --duration-ms");
    if (!is_one_of<std::uint32_t>(*a.duration_ms, {30000, 60000, 120000, 180000, 300000})) {
      return Error("Mureka prompt_to_song --duration-ms must be 30000, 60000, 120000, 180000, or 300000");
    }
    inputs["durationMilliseconds"] = *a.duration_ms;
    inputs["instrumental"] = a.instrumental;
  } else if (mode == "remix") {
    return Error("Mureka remix requires a reference audio input and is not supported by this CLI command");
  } else {
    return Error("--mode must be instrumental, song, or prompt_to_song");
  }
  return inputs;
}

// Expects the name already trimmed and lowercased by audio_request, since the comparisons are
// exact. Each branch returns just the members its model takes.
Result<json> model_inputs(const std::string& model, const args::audio::AudioGenerateArgs& a) {
  if (model == kSeedAudio) return seed_audio_inputs(a);
  if (model == kCorvane) {
    if (!a.duration_seconds) return Error("corvane_sound_effects requires --duration-seconds 1..5");
    if (*a.duration_seconds < 1 || *a.duration_seconds > 5) {
      return Error("Corvane sound effect duration must be between 1 and 5 seconds");
    }
    return json{{"durationSeconds", *a.duration_seconds}};
  }
  if (model == kMiniMax) return minimax_inputs(a);
  if (model == kElevenMusic) {
    // Starts as an empty object so that, with neither duration nor seed given, the inputs are {}
    // and not null. Both bounds of the duration are allowed: 3000 and 600000 pass.
    json inputs = json::object();
    if (a.duration_ms) {
      if (*a.duration_ms < 3000 || *a.duration_ms > 600000) {
        return Error("--duration-ms must be between 3000 and 600000 for Eleven Music");
      }
      inputs["durationMilliseconds"] = *a.duration_ms;
    }
    if (a.seed) inputs["seed"] = *a.seed;
    return inputs;
  }
  if (model == kElevenEffects) return json::object();
  if (model == kMureka) return mureka_inputs(a);
  // Dumping the name as JSON quotes and escapes it for the message. The replace handler matters
  // because the default one throws on invalid UTF-8, which a command line can contain.
  return Error("unsupported audio model " + json(model).dump(-1, ' ', false, json::error_handler_t::replace) +
               "; use audio models to inspect live availability");
}

}  // namespace

Result<std::int32_t> rate_multiplier_percent(std::optional<double> multiplier, std::string_view option_name) {
  const double m = multiplier.value_or(1.0);
  // The finite test is needed for NaN, which compares false against both bounds and would
  // otherwise get through to the integer cast.
  if (!std::isfinite(m) || m < 0.5 || m > 2.0) {
    return Error(std::string(option_name) + " must be a multiplier between 0.5 and 2");
  }
  // The result is an offset from normal in percent: 1.0 gives 0, 0.5 gives -50, 1.25 gives 25 and
  // 2.0 gives 100. Halves round upward, so 0.875 becomes -12.5 and then -12, where std::round
  // would give -13.
  const double percent = std::floor((m - 1.0) * 100.0 + 0.5);
  return static_cast<std::int32_t>(std::clamp(percent, -2147483648.0, 2147483647.0));
}

// Works on the arguments alone and contacts nothing. Options of the wrong model are refused here,
// before model_inputs, because most builders do not look at them and they would be dropped
// silently.
Result<AudioRequest> audio_request(const args::audio::AudioGenerateArgs& a) {
  const args::GenerationArgs& g = a.generation;
  const std::string model = ascii_lower(trim_unicode_space(g.model));
  const std::string_view prompt = trim_unicode_space(g.prompt);
  std::optional<std::string> function = g.function;
  if (model == kSeedAudio) {
    // Counts code points and not bytes, after trimming, so a three-byte character uses one of the
    // 2000.
    const std::size_t characters = count_code_points(prompt);
    if (characters < 1 || characters > 2000) return Error("SeedAudio speech text must contain 1..2000 characters");
    // A function named by the user wins; the default applies to SeedAudio alone, and other models
    // pass on an empty choice.
    if (!function) function = std::string(kSeedAudioFunction);
  }
  if (model != kSeedAudio && (a.speech_rate || a.pitch_rate || a.loudness_rate)) {
    return Error("--speech-rate, --pitch-rate and --loudness-rate are only supported for SeedAudio");
  }
  if (model != kCorvane && a.duration_seconds) {
    return Error("--duration-seconds is only supported for corvane_sound_effects");
  }
  if ((model == kCorvane || model == kElevenEffects) && has_music_controls(a)) {
    return Error(
        "sound effects do not support music controls; Corvane accepts only --duration-seconds, ElevenLabs uses "
        "provider defaults");
  }
  TRY_ASSIGN(json inputs, model_inputs(model, a));
  // An empty prompt gets this far for models other than SeedAudio, whose length check has already
  // refused it.
  if (model.empty() || prompt.empty()) return Error("--model and --prompt are required");
  return AudioRequest{model, std::move(inputs), std::move(function)};
}

Result<CommandOutput> run_audio_generation(const args::audio::AudioGenerateArgs& a) {
  const args::GenerationArgs& g = a.generation;
  TRY_ASSIGN(AudioRequest audio, audio_request(a));
  // The destination is checked before the API context is opened, so an unusable output path is
  // reported before a task is made for it.
  TRY(delivery::preflight_output(g.task_output.output, g.task_output.overwrite));

  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(g.session));
  const platform::ApiClient& client = context.client;
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_generation_target(g.canvas, context, kOperation, g.quote_only));
  TRY_ASSIGN(BindingChoice choice, choose_function_binding(client, kOperation, audio.model, audio.function, g.binding));
  // Persisted once the binding has been chosen, so a failed choice leaves no operation behind, and
  // before the task is run, which takes the operation as an argument.
  TRY_ASSIGN(std::optional<delivery::PersistedOperation> operation,
             delivery::persist_task_operation(target, g.idempotency_key));

  delivery::GenerationRequest request;
  request.composition = json{{"kind", "plain"}};
  request.model_inputs = std::move(audio.model_inputs);
  // This is the normalized name, so the request carries the same spelling that the checks and the
  // binding choice used.
  request.model_id = audio.model;
  request.operation = std::string(kOperation);
  // Trimmed again because AudioRequest does not carry the prompt. The text sent is thus the one
  // whose length was checked.
  request.prompt = std::string(trim_unicode_space(g.prompt));
  request.binding = binding_stamp(choice);
  request.idempotency_key = g.idempotency_key;
  const delivery::ObserveOptions observe = delivery::observe_options(g.task_output, "audio", "create");
  TRY_ASSIGN(delivery::QuotedTask run,
             delivery::run_generation_task(client, std::move(request), "create task",
                                           g.quote_only ? delivery::QuoteOnly::yes : delivery::QuoteOnly::no, operation,
                                           observe));
  return delivery::delivered_generation_output(client, std::move(run), operation, g.task_output,
                                               capitalize_kind_label("audio"));
}

}  // namespace tandrel::generation
