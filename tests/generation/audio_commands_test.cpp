// The audio models' rules: which options each model takes, their defaults, ranges and rates, and
// every refusal, in the order the rules give them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

#include "generation/audio_commands.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;
using args::audio::AudioGenerateArgs;

// The model key, its function and its inputs as one compact text, or the error.
std::string shown(const Result<AudioRequest>& r) {
  if (!r) return r.error().full();
  // A dash stands for a model without a function. The JSON library keeps object keys sorted, so
  // the expected texts list the inputs alphabetically whatever order the code sets them in.
  return r->model + " " + r->function.value_or("-") + " " + r->model_inputs.dump();
}

// The prompt comes last and has a default, so only the cases about prompts need to give one. The
// expected text is either a request or an error, as shown() renders both.
struct Case {
  std::string model;
  std::function<void(AudioGenerateArgs&)> set;
  std::string expected;
  std::string prompt = "a calm voice";
};

// Starts each case from value-initialized arguments, so an option counts as given only if that
// case sets it. The setter runs after the model and prompt are filled in.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    AudioGenerateArgs a{};
    a.generation.model = c.model;
    a.generation.prompt = c.prompt;
    if (c.set) c.set(a);
    EXPECT_EQ(shown(audio_request(a)), c.expected) << c.model;
  }
}

const auto none = [](AudioGenerateArgs&) {};

TEST(AudioModels, SeedAudioSpeech) {
  const std::string seed = "volces_seed_audio_1_0 audio.speech.generate ";
  // The first case also shows that the model's name is trimmed and lowercased before it is looked
  // up and sent. A seed of 0 is refused like any other: what counts is that the option was given,
  // not its value.
  check({
      {" Volces_Seed_Audio_1_0 ", none,
       seed + R"({"audioFormat":"mp3","audioLoudnessRate":0,"audioPitchRate":0,"audioSampleRate":24000,)"
              R"("audioSpeechRate":0,"count":1})"},
      {"volces_seed_audio_1_0",
       [](AudioGenerateArgs& a) {
         // The format is lowercased and the pitch goes through as it is, here at its lower limit.
         // Speech and loudness are multipliers sent as a percentage away from 1: 2 gives (2 - 1) *
         // 100 = 100 and 0.5 gives -50. The next case's 1.234 gives 23.4, sent as 23.
         a.audio_format = "WAV";
         a.sample_rate = 48000;
         a.pitch_rate = -12;
         a.speech_rate = 2;
         a.loudness_rate = 0.5;
         // A function given by the user replaces the default "audio.speech.generate".
         a.generation.function = "my.speech";
       },
       "volces_seed_audio_1_0 my.speech "
       R"({"audioFormat":"wav","audioLoudnessRate":-50,"audioPitchRate":-12,"audioSampleRate":48000,)"
       R"("audioSpeechRate":100,"count":1})"},
      {"volces_seed_audio_1_0", [](AudioGenerateArgs& a) { a.speech_rate = 1.234; },
       seed + R"({"audioFormat":"mp3","audioLoudnessRate":0,"audioPitchRate":0,"audioSampleRate":24000,)"
              R"("audioSpeechRate":23,"count":1})"},
      {"volces_seed_audio_1_0", [](AudioGenerateArgs& a) { a.audio_format = "ogg_opus"; },
       seed + R"({"audioFormat":"ogg_opus","audioLoudnessRate":0,"audioPitchRate":0,"audioSampleRate":24000,)"
              R"("audioSpeechRate":0,"count":1})"},
      {"volces_seed_audio_1_0", none, "SeedAudio speech text must contain 1..2000 characters", " \t "},
      {"volces_seed_audio_1_0", none, "SeedAudio speech text must contain 1..2000 characters", std::string(2001, 'a')},
      {"volces_seed_audio_1_0", [](AudioGenerateArgs& a) { a.stream = true; },
       "SeedAudio speech does not support music controls or streaming"},
      {"volces_seed_audio_1_0", [](AudioGenerateArgs& a) { a.seed = 0; },
       "SeedAudio speech does not support music controls or streaming"},
      {"volces_seed_audio_1_0", [](AudioGenerateArgs& a) { a.audio_format = "flac"; },
       "SeedAudio --audio-format must be mp3, wav, pcm, or ogg_opus"},
      {"volces_seed_audio_1_0", [](AudioGenerateArgs& a) { a.sample_rate = 22050; },
       "SeedAudio --sample-rate must be 8000, 16000, 24000, 32000, 44100, or 48000"},
      {"volces_seed_audio_1_0", [](AudioGenerateArgs& a) { a.pitch_rate = 13; },
       "--pitch-rate must be between -12 and 12"},
      {"volces_seed_audio_1_0", [](AudioGenerateArgs& a) { a.speech_rate = 2.01; },
       "--speech-rate must be a multiplier between 0.5 and 2"},
      {"volces_seed_audio_1_0", [](AudioGenerateArgs& a) { a.loudness_rate = 0.49; },
       "--loudness-rate must be a multiplier between 0.5 and 2"},
  });
  // 2000 characters, counted as characters: multi-byte ones pass too.
  std::string prompt;
  // This character takes three bytes in UTF-8, so the prompt is 6000 bytes long and would be
  // refused if bytes were counted.
  for (int i = 0; i < 2000; ++i) prompt += "\xe5\xa3\xb0";
  check({{"volces_seed_audio_1_0", none,
          seed + R"({"audioFormat":"mp3","audioLoudnessRate":0,"audioPitchRate":0,"audioSampleRate":24000,)"
                 R"("audioSpeechRate":0,"count":1})",
          prompt}});
}

TEST(AudioModels, SoundEffects) {
  // The two models treat the duration in opposite ways: Corvane's requires it, from 1 to 5
  // seconds, with separate messages for a missing and an out-of-range value, while ElevenLabs'
  // refuses it and sends empty inputs.
  check({
      {"corvane_sound_effects", [](AudioGenerateArgs& a) { a.duration_seconds = 5; },
       R"(corvane_sound_effects - {"durationSeconds":5})"},
      {"corvane_sound_effects", none, "corvane_sound_effects requires --duration-seconds 1..5"},
      {"corvane_sound_effects", [](AudioGenerateArgs& a) { a.duration_seconds = 6; },
       "Corvane sound effect duration must be between 1 and 5 seconds"},
      {"corvane_sound_effects",
       [](AudioGenerateArgs& a) {
         // The duration is valid here, so the refusal can only come from the sample rate.
         a.duration_seconds = 2;
         a.sample_rate = 44100;
       },
       "sound effects do not support music controls; Corvane accepts only --duration-seconds, ElevenLabs uses "
       "provider defaults"},
      {"elevenlabs_sound_effects", none, "elevenlabs_sound_effects - {}"},
      {"elevenlabs_sound_effects", [](AudioGenerateArgs& a) { a.lyrics_optimizer = true; },
       "sound effects do not support music controls; Corvane accepts only --duration-seconds, ElevenLabs uses "
       "provider defaults"},
      {"elevenlabs_sound_effects", [](AudioGenerateArgs& a) { a.duration_seconds = 3; },
       "--duration-seconds is only supported for corvane_sound_effects"},
      {"elevenlabs_sound_effects", [](AudioGenerateArgs& a) { a.pitch_rate = 3; },
       "--speech-rate, --pitch-rate and --loudness-rate are only supported for SeedAudio"},
  });
}

TEST(AudioModels, Music) {
  // Limits are tried at their edges: 600000 ms passes and 2999 ms, one below the minimum, does
  // not. The sample rates differ from SeedAudio's, so 48000, accepted there, is refused here.
  check({
      {"minimax_music_25", none,
       R"(minimax_music_25 - {"audioBitrate":256000,"audioFormat":"mp3","audioSampleRate":44100,)"
       R"("lyricsOptimizer":false})"},
      // Options the model does not take are neither checked nor sent.
      {"minimax_music_25",
       [](AudioGenerateArgs& a) {
         // Mode and seed are dropped silently, even a mode that does not exist. The rate options
         // are treated otherwise: a speech rate of 1, which would change nothing, is still refused
         // for this model.
         a.lyrics_optimizer = true;
         a.audio_format = "PCM";
         a.bitrate = 32000;
         a.sample_rate = 16000;
         a.mode = "anything";
         a.seed = 4;
       },
       R"(minimax_music_25 - {"audioBitrate":32000,"audioFormat":"pcm","audioSampleRate":16000,)"
       R"("lyricsOptimizer":true})"},
      {"minimax_music_25", [](AudioGenerateArgs& a) { a.audio_format = "ogg_opus"; },
       "--audio-format must be mp3, wav, or pcm"},
      {"minimax_music_25", [](AudioGenerateArgs& a) { a.bitrate = 96000; },
       "--bitrate must be 32000, 64000, 128000, or 256000"},
      {"minimax_music_25", [](AudioGenerateArgs& a) { a.sample_rate = 48000; },
       "--sample-rate must be 16000, 24000, 32000, or 44100"},
      {"minimax_music_25", [](AudioGenerateArgs& a) { a.speech_rate = 1; },
       "--speech-rate, --pitch-rate and --loudness-rate are only supported for SeedAudio"},
      {"elevenlabs_music_generator", none, "elevenlabs_music_generator - {}"},
      {"elevenlabs_music_generator",
       [](AudioGenerateArgs& a) {
         a.duration_ms = 600000;
         a.seed = -7;
       },
       R"(elevenlabs_music_generator - {"durationMilliseconds":600000,"seed":-7})"},
      {"elevenlabs_music_generator", [](AudioGenerateArgs& a) { a.duration_ms = 2999; },
       "--duration-ms must be between 3000 and 600000 for Eleven Music"},
  });
}

TEST(AudioModels, MurekaByMode) {
  // Without a mode, Mureka makes an instrumental. Each mode has its own accepted versions and its
  // own set of inputs, so one option may be sent, left out or refused depending on the mode.
  check({
      {"mureka", none,
       R"(mureka - {"audioGenerationMode":"instrumental","count":1,"modelVersion":"auto","streaming":false})"},
      {"mureka",
       [](AudioGenerateArgs& a) {
         // The version is lowercased as well, and streaming appears in the request in this mode.
         a.model_version = "Mureka-7.5";
         a.stream = true;
       },
       R"(mureka - {"audioGenerationMode":"instrumental","count":1,"modelVersion":"mureka-7.5","streaming":true})"},
      {"mureka", [](AudioGenerateArgs& a) { a.model_version = "mureka-9"; },
       "Mureka instrumental --model-version must be auto, mureka-6, or mureka-7.5"},
      {"mureka",
       [](AudioGenerateArgs& a) {
         // "mureka-9" is refused for instrumentals but accepted for songs. The stream option is
         // set, yet the request has no such input, so a song drops it without an error.
         a.mode = "SONG";
         a.model_version = "mureka-9";
         a.stream = true;
       },
       R"(mureka - {"audioGenerationMode":"song","count":1,"modelVersion":"mureka-9"})"},
      {"mureka",
       [](AudioGenerateArgs& a) {
         a.mode = "song";
         a.model_version = "mureka-10";
       },
       "Mureka song --model-version is not supported"},
      {"mureka",
       [](AudioGenerateArgs& a) {
         // This mode sends a duration and the instrumental flag, but neither a model version nor
         // streaming.
         a.mode = "prompt_to_song";
         a.duration_ms = 120000;
         a.instrumental = true;
       },
       R"(mureka - {"audioGenerationMode":"prompt_to_song","count":1,"durationMilliseconds":120000,)"
       R"("instrumental":true})"},
      {"mureka", [](AudioGenerateArgs& a) { a.mode = "prompt_to_song"; },
       "Mureka prompt_to_song requires --duration-ms"},
      {"mureka",
       [](AudioGenerateArgs& a) {
         // 90000 lies between the accepted 60000 and 120000, which shows that the durations form a
         // fixed list and not a range.
         a.mode = "prompt_to_song";
         a.duration_ms = 90000;
       },
       "Mureka prompt_to_song --duration-ms must be 30000, 60000, 120000, 180000, or 300000"},
      {"mureka", [](AudioGenerateArgs& a) { a.mode = "remix"; },
       "Mureka remix requires a reference audio input and is not supported by this CLI command"},
      {"mureka", [](AudioGenerateArgs& a) { a.mode = "cover"; },
       "--mode must be instrumental, song, or prompt_to_song"},
  });
}

TEST(AudioModels, UnknownModelsAndBlankPrompts) {
  // The message shows the name after trimming and lowercasing, with quotes inside it escaped. A
  // blank model is reported as an unsupported empty name, whereas a blank prompt for a known model
  // gets the message about required options.
  check({
      {" Flux_Audio ", none, R"(unsupported audio model "flux_audio"; use audio models to inspect live availability)"},
      {"say \"hi\"", none, R"(unsupported audio model "say \"hi\""; use audio models to inspect live availability)"},
      {"  ", none, R"(unsupported audio model ""; use audio models to inspect live availability)"},
      {"mureka", none, "--model and --prompt are required", "   "},
  });
}

TEST(AudioModels, RateMultipliers) {
  // The result is the multiplier's distance from 1 in percent: (1.25 - 1) * 100 = 25. Both limits,
  // 0.5 and 2, are accepted, and an option not given yields 0, the same as a multiplier of 1.
  EXPECT_EQ(*rate_multiplier_percent(1.25, "--speech-rate"), 25);
  EXPECT_EQ(*rate_multiplier_percent(0.5, "--speech-rate"), -50);
  EXPECT_EQ(*rate_multiplier_percent(2, "--speech-rate"), 100);
  EXPECT_EQ(*rate_multiplier_percent(std::nullopt, "--speech-rate"), 0);
  EXPECT_EQ(rate_multiplier_percent(2.01, "--speech-rate").error().full(),
            "--speech-rate must be a multiplier between 0.5 and 2");
  // Every ordered comparison with NaN is false, so a range check that only asks whether the value
  // is below 0.5 or above 2 would let it through. It has to be refused before it is turned into an
  // integer.
  EXPECT_FALSE(rate_multiplier_percent(std::numeric_limits<double>::quiet_NaN(), "--loudness-rate").ok());
}

}  // namespace
}  // namespace tandrel::generation
