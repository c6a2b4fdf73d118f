// `audio`: process with float bounds and formats, the model listing, and generate with its
// typed model options around the shared generation options.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/audio.hpp"
#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

using namespace audio;
using rows::minutes;
using rows::Row;
using rows::seconds;

// Checks that `audio` command lines parse into the right typed records, stop with the right usage
// errors and print the right help. The two builders give the record that a minimal command line
// must yield, defaults included. The table test copies one, sets the fields its flags should
// change, and compares whole records, so a stray change to another field fails too. The builder
// for generate and the word list beside it must stay in step, since both fix the model "m" and the
// prompt "p".
AudioProcessArgs process(std::string resource_id) {
  AudioProcessArgs a;
  a.tool.resource_id = std::move(resource_id);
  a.tool.task_output.poll_interval = seconds(2);
  a.tool.task_output.timeout = minutes(10);
  a.format = "mp3";
  return a;
}

// The model options stay at their member defaults, so the row with no extra words fails if the
// parser fills one in. Only the shared polling defaults, 2 seconds and 10 minutes, are expected.
AudioGenerateArgs generate() {
  AudioGenerateArgs a;
  a.generation.model = "m";
  a.generation.prompt = "p";
  a.generation.task_output.poll_interval = seconds(2);
  a.generation.task_output.timeout = minutes(10);
  return a;
}

// Puts the required options first, so a row lists only the words it tests. A row about a missing
// required option has to spell out its whole command line.
std::vector<std::string> gen(std::vector<std::string> extra) {
  std::vector<std::string> words = {"audio", "generate", "--model", "m", "--prompt", "p"};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

TEST(CliAudio, Table) {
  AudioProcessArgs reversed = process("r-1");
  reversed.start = 1.5;
  reversed.end = 0.5;
  reversed.format = "wav";
  reversed.normalize = true;
  reversed.canvas.no_attach = true;
  reversed.tool.task_output.wait = true;
  AudioProcessArgs negative = process("r-1");
  // A negative start is kept as given, with no lower bound of zero at parse time.
  negative.start = -2;

  AudioGenerateArgs voice = generate();
  voice.speech_rate = 3.5;
  // The row passes -12 as a separate word, which this integer option accepts. The float option
  // --speech-rate does not: there "-1" must follow an equals sign, or the value counts as missing.
  voice.pitch_rate = -12;
  voice.loudness_rate = 0.5;
  voice.duration_seconds = 5;
  AudioGenerateArgs music = generate();
  music.lyrics_optimizer = true;
  music.audio_format = "ogg";
  // The largest accepted bitrate; one more, 4294967296, is the out-of-range row.
  music.bitrate = 4294967295u;
  music.sample_rate = 0;
  music.duration_ms = 1000;
  music.seed = 0;
  music.mode = "song";
  music.model_version = "v2";
  music.instrumental = true;
  music.stream = true;
  AudioGenerateArgs signs = generate();
  signs.speech_rate = -1;
  // Written as a subtraction because 9223372036854775808 does not fit in a long long before the
  // minus applies.
  signs.seed = -9223372036854775807LL - 1;
  // The top of the parser's range, given in the row with a leading plus sign. The narrower -12..12
  // appears only in the help text, so the parser must not enforce it.
  signs.pitch_rate = 2147483647;

  // A record as second element means the row must parse; a string means it must fail with that
  // message, exit code 2 and nothing for standard output. The "MP3" row holds format names to
  // exact case, and "1,5" shows that a comma is no decimal mark.
  std::vector<Row<AudioCommand>> table = {
      {{"audio", "process", "--resource-id", "r-1"}, Process{process("r-1")}},
      // The order of start and end is checked when the job runs, not here.
      {{"audio", "process", "--resource-id", "r-1", "--start", "1.5", "--end", "0.5", "--format", "wav", "--normalize",
        "--no-attach", "--wait"},
       Process{reversed}},
      {{"audio", "process", "--resource-id", "r-1", "--start=-2"}, Process{negative}},
      {{"audio", "process", "--resource-id", "r-1", "--format", "flac"},
       "error: invalid value 'flac' for '--format <FORMAT>'\n  [possible values: mp3, wav]"},
      {{"audio", "process", "--resource-id", "r-1", "--format", "MP3"},
       "error: invalid value 'MP3' for '--format <FORMAT>'\n  [possible values: mp3, wav]"},
      {{"audio", "process", "--resource-id", "r-1", "--start", "1,5"},
       "error: invalid value '1,5' for '--start <START>': invalid float literal"},
      {{"audio", "process", "--resource-id", "r-1", "--normalize", "--normalize"},
       "error: the argument '--normalize' cannot be used multiple times"},
      {{"audio", "process"},
       "error: the following required arguments were not provided:\n  --resource-id <RESOURCE_ID>"},
      {{"audio", "models", "--technical"}, audio::Models{{.technical = true}}},
      {{"audio", "models", "--technical", "--builtin"},
       "error: the argument '--technical' cannot be used with '--builtin'"},
      {gen({}), Generate{generate()}},
      {gen({"--speech-rate", "3.5", "--pitch-rate", "-12", "--loudness-rate", "0.5", "--duration-seconds", "5"}),
       Generate{voice}},
      {gen({"--lyrics-optimizer", "--audio-format", "ogg", "--bitrate", "4294967295", "--sample-rate", "0",
            "--duration-ms", "1000", "--seed", "0", "--mode", "song", "--model-version", "v2", "--instrumental",
            "--stream"}),
       Generate{music}},
      {gen({"--speech-rate=-1", "--seed=-9223372036854775808", "--pitch-rate", "+2147483647"}), Generate{signs}},
      {gen({"--speech-rate", "-1"}),
       "error: a value is required for '--speech-rate <SPEECH_RATE>' but none was supplied"},
      {gen({"--pitch-rate", "-2147483649"}),
       "error: invalid value '-2147483649' for '--pitch-rate <PITCH_RATE>': -2147483649 is not in "
       "-2147483648..=2147483647"},
      {gen({"--duration-seconds", "0"}),
       "error: invalid value '0' for '--duration-seconds <DURATION_SECONDS>': 0 is not in 1..=5"},
      {gen({"--duration-seconds", "6"}),
       "error: invalid value '6' for '--duration-seconds <DURATION_SECONDS>': 6 is not in 1..=5"},
      {gen({"--bitrate", "4294967296"}),
       "error: invalid value '4294967296' for '--bitrate <BITRATE>': 4294967296 is not in 0..=4294967295"},
      {gen({"--quote-only", "--overwrite"}), "error: the argument '--quote-only' cannot be used with '--overwrite'"},
      {{"audio", "generate", "--prompt", "p"},
       "error: the following required arguments were not provided:\n  --model <MODEL>"},
  };
  rows::check_rows<Audio>(table, [](const Audio& a) -> const AudioCommand& { return a.command; });
}

// Kept out of the table because NaN is unequal to itself, so a whole-record comparison could not
// succeed.
TEST(CliAudio, FloatWordsParseWithoutARange) {
  CliParse p = rows::parse(gen({"--speech-rate", "NaN", "--loudness-rate=-Infinity"}));
  // Stops here on a failed parse, before the record is dereferenced below.
  ASSERT_TRUE(p.cli) << p.report->text;
  const auto& args = std::get<Generate>(std::get<Audio>(p.cli->command).command).args;
  EXPECT_TRUE(std::isnan(*args.speech_rate));
  EXPECT_EQ(*args.loudness_rate, -INFINITY);
}

TEST(CliAudio, GenerateHelpKeepsTheModelOptionsAroundTheSharedOnes) {
  std::string help = rows::help_of({"audio", "generate"});
  // Compares offsets in the page: one model option must come before the shared options and another
  // after them.
  EXPECT_LT(help.find("--duration-seconds"), help.find("--project-id"));
  EXPECT_LT(help.find("--timeout"), help.find("--lyrics-optimizer"));
  // A missing option fails here too, as its help line is then empty and the search finds nothing.
  EXPECT_NE(rows::help_line(help, "--pitch-rate <PITCH_RATE>").find("SeedAudio pitch offset, -12..12 (default 0)"),
            std::string::npos);
  EXPECT_NE(rows::help_line(help, "--duration-seconds <DURATION_SECONDS>")
                .find("Corvane game sound effect duration, in whole seconds"),
            std::string::npos);
  std::string process_help = rows::help_of({"audio", "process"});
  // Searching backwards from position 0 can match only at the start, so this tests that the page
  // begins with the description.
  EXPECT_EQ(process_help.rfind("Trim/normalize an owned audio resource using a media job", 0), 0u);
  EXPECT_NE(rows::help_line(process_help, "--format <FORMAT>").find("[default: mp3] [possible values: mp3, wav]"),
            std::string::npos);
}

}  // namespace
}  // namespace tandrel::cli
