/*
 * Declares the `audio` options as constant tables and turns parsed matches into typed records.
 * Each table joins shared option groups with the command's own options, and each reader fetches
 * values back by the same string ids. An id must therefore be spelled alike in table and reader,
 * and the getter must suit the declared kind. `read_command` ties the readers to the subcommand
 * list.
 */
#include "cli/audio.hpp"

namespace tandrel::cli::audio {
namespace {

constexpr std::string_view kFormats[] = {"mp3", "wav"};
constexpr auto kProcessOptions =
    join(kCanvasArgs, kResourceToolArgs,
         options(opt::f64("start").default_value("0"), opt::f64("end"),
                 opt::choice("format", kFormats).default_value("mp3"), opt::flag("normalize")));

// The ranges in these help texts are the models' own; the parser leaves them to the request rules.
constexpr auto kGenerateOptions =
    join(options(opt::f64("speech_rate").help("SeedAudio speech speed multiplier, 0.5..2 (default 1)"),
                 // A pitch goes down as often as up, so `--pitch-rate -3` must read as a value.
                 opt::i32("pitch_rate").allow_hyphen().help("SeedAudio pitch offset, -12..12 (default 0)"),
                 opt::f64("loudness_rate").help("SeedAudio volume multiplier, 0.5..2 (default 1)"),
                 opt::u32("duration_seconds").range(1, 5).help("Corvane game sound effect duration, in whole seconds")),
         kGenerationArgs,
         options(opt::flag("lyrics_optimizer"), opt::text("audio_format"), opt::u32("bitrate"), opt::u32("sample_rate"),
                 opt::u32("duration_ms"), opt::i64("seed"), opt::text("mode"), opt::text("model_version"),
                 opt::flag("instrumental"), opt::flag("stream")));

constexpr CommandSpec kProcess = CommandSpec::leaf("process", kProcessOptions)
                                     .with_about("Trim/normalize an owned audio resource using a media job");
constexpr CommandSpec kModels = CommandSpec::leaf("models", kModelsArgs);
constexpr CommandSpec kGenerate = CommandSpec::leaf("generate", kGenerateOptions);

constexpr const CommandSpec* kAudioSubs[] = {&kProcess, &kModels, &kGenerate};

// `start` and `format` can be read as plain values because their defaults, "0" and "mp3", fill the
// slots. `end` has no default, so it stays empty unless typed.
AudioProcessArgs read_process_args(const Matches& m) {
  AudioProcessArgs a;
  a.canvas = read_canvas_args(m);
  a.tool = read_resource_tool_args(m);
  a.start = m.number<double>("start");
  a.end = m.opt_number<double>("end");
  a.format = m.text("format");
  a.normalize = m.flag("normalize");
  return a;
}

// Optional fields keep "not typed" apart from a typed value; the defaults named in the help texts
// are not filled in here.
AudioGenerateArgs read_generate_args(const Matches& m) {
  AudioGenerateArgs a;
  a.speech_rate = m.opt_number<double>("speech_rate");
  a.pitch_rate = m.opt_number<std::int32_t>("pitch_rate");
  a.loudness_rate = m.opt_number<double>("loudness_rate");
  // The parser has already held this one to 1..5, so `--duration-seconds 6` ends with "6 is not in
  // 1..=5".
  a.duration_seconds = m.opt_number<std::uint32_t>("duration_seconds");
  a.generation = read_generation_args(m);
  a.lyrics_optimizer = m.flag("lyrics_optimizer");
  a.audio_format = m.opt_text("audio_format");
  a.bitrate = m.opt_number<std::uint32_t>("bitrate");
  a.sample_rate = m.opt_number<std::uint32_t>("sample_rate");
  a.duration_ms = m.opt_number<std::uint32_t>("duration_ms");
  a.seed = m.opt_number<std::int64_t>("seed");
  a.mode = m.opt_text("mode");
  a.model_version = m.opt_text("model_version");
  a.instrumental = m.flag("instrumental");
  a.stream = m.flag("stream");
  return a;
}

}  // namespace

// The `extern` declaration in the header gives this constant external linkage; `constexpr` alone
// would keep it private to this source.
constexpr CommandSpec kCommand = CommandSpec::group("audio", kAudioSubs);

// The readers stand in the order of `kAudioSubs` and of the alternatives of `AudioCommand`; a new
// subcommand needs the same place in all three.
AudioCommand read_command(const Matches& m) {
  return read_subcommand<AudioCommand>(m, kAudioSubs, read_process_args, read_models_args, read_generate_args);
}

}  // namespace tandrel::cli::audio
