// The `video` commands: required sets, ranges at both edges, exact possible values, floats,
// the frame-source and quote-only conflicts, the exactly-one source of extract-frames and the
// one-to-many conflicts of --position, which count typed options only.
#include <gtest/gtest.h>

#include <cmath>

#include "cli_table.hpp"

namespace tandrel::cli::video {
namespace {

using testing::alternative;
using testing::Row;

// Picks one `video` subcommand by type, as in args_of<Trim>(c). The result is a reference and not
// a copy, so it should not outlive the Cli it was read from.
template <class Alt>
const auto& args_of(const Cli& c) {
  return alternative<Alt, Video>(c).args;
}

// Appends words to a copy of the base line, which leaves the shared constants below untouched. It
// cannot replace a value: a row that needs another --format or --source-duration-ms than kExport
// has must write out the whole line, since appending would type the option twice.
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// A complete sequence-export line with the required options and nothing more. The duration of
// 600000 is the top of its range, so the first row tests that edge as well as the defaults.
const std::vector<std::string> kExport = {"video",
                                          "sequence-export",
                                          "--resource-id",
                                          "v1",
                                          "--frames",
                                          "f.json",
                                          "--source-duration-ms",
                                          "600000",
                                          "--source-fps",
                                          "29.97",
                                          "--format",
                                          "sprite-sheet",
                                          "--width",
                                          "1",
                                          "--height",
                                          "8192"};
// Model and prompt are enough for generate; rows add the options under test.
const std::vector<std::string> kGenerate = {"video", "generate", "--model", "vidu", "--prompt", "waves"};
// Already contains its one source, --input, so adding --resource-id has to fail. Rows that use a
// resource write out their own line.
const std::vector<std::string> kExtract = {"video", "extract-frames", "--input", "clip.mp4", "--output", "frames"};

TEST(CliVideo, Table) {
  // Refused rows compare the full error text, including the order in which missing options are
  // listed. Accepted rows use a lambda to check the fields that matter to them.
  const Row rows[] = {
      // sequence-export
      {kExport,
       "",
       [](const Cli& c) {
         const ExportArgs& a = args_of<SequenceExport>(c);
         EXPECT_EQ(a.tool.resource_id, "v1");
         // 600000 ms is 10 minutes and the highest accepted value; a row below shows 600001 being
         // refused, and 0 fails at the other end.
         EXPECT_EQ(a.source_duration_ms, 600000u);
         // 29.97 has no exact binary form, so this allows for a tiny rounding difference.
         EXPECT_DOUBLE_EQ(a.source_fps, 29.97);
         EXPECT_EQ(a.format, "sprite-sheet");
         EXPECT_EQ(a.height, 8192u);
         // From here on the row checks options it did not type: 12 frames per second, a horizontal
         // layout and no spacing are the defaults.
         EXPECT_EQ(a.fps, 12u);
         EXPECT_EQ(a.layout, "horizontal");
         EXPECT_EQ(a.spacing, 0u);
         // Left empty rather than 0 when not typed. A typed 0 is refused, since the range is
         // 1..=300.
         EXPECT_EQ(a.columns, std::nullopt);
         EXPECT_FALSE(a.loop_playback);
       }},
      {{"video", "sequence-export", "--resource-id", "v1"},
       "error: the following required arguments were not provided:\n  --frames <FRAMES>\n"
       "  --source-duration-ms <SOURCE_DURATION_MS>\n  --source-fps <SOURCE_FPS>\n  --format <FORMAT>\n"
       "  --width <WIDTH>\n  --height <HEIGHT>"},
      {with(kExport, {"--fps", "60", "--spacing", "256", "--columns", "300", "--rows", "1", "--layout", "vertical",
                      "--loop-playback", "--no-attach"}),
       "",
       [](const Cli& c) {
         const ExportArgs& a = args_of<SequenceExport>(c);
         // This row puts fps, spacing and columns at their upper edges, 60, 256 and 300. Rows
         // below show 61 and 257 being refused.
         EXPECT_EQ(a.fps, 60u);
         EXPECT_EQ(a.spacing, 256u);
         EXPECT_EQ(a.columns, 300u);
         EXPECT_EQ(a.layout, "vertical");
         EXPECT_TRUE(a.loop_playback);
         EXPECT_TRUE(a.canvas.no_attach);
       }},
      {{"video", "sequence-export", "--resource-id", "v1", "--frames", "f.json", "--source-duration-ms", "0",
        "--source-fps", "30", "--format", "mp4", "--width", "1", "--height", "1"},
       "error: invalid value '0' for '--source-duration-ms <SOURCE_DURATION_MS>': 0 is not in 1..=600000"},
      {{"video", "sequence-export", "--resource-id", "v1", "--frames", "f.json", "--source-duration-ms", "600001",
        "--source-fps", "30", "--format", "mp4", "--width", "1", "--height", "1"},
       "error: invalid value '600001' for '--source-duration-ms <SOURCE_DURATION_MS>': 600001 is not in 1..=600000"},
      {with(kExport, {"--fps", "0"}), "error: invalid value '0' for '--fps <FPS>': 0 is not in 1..=60"},
      {with(kExport, {"--fps", "61"}), "error: invalid value '61' for '--fps <FPS>': 61 is not in 1..=60"},
      {with(kExport, {"--fps", "12.5"}), "error: invalid value '12.5' for '--fps <FPS>': invalid digit found in string"},
      {with(kExport, {"--spacing", "257"}), "error: invalid value '257' for '--spacing <SPACING>': 257 is not in 0..=256"},
      {with(kExport, {"--columns", "0"}), "error: invalid value '0' for '--columns <COLUMNS>': 0 is not in 1..=300"},
      {{"video", "sequence-export", "--resource-id", "v1", "--frames", "f.json", "--source-duration-ms", "1",
        "--source-fps", "30", "--format", "webm", "--width", "1", "--height", "1"},
       "error: invalid value 'webm' for '--format <FORMAT>'\n  [possible values: mp4, gif, sprite-sheet]"},
      {{"video", "sequence-export", "--resource-id", "v1", "--frames", "f.json", "--source-duration-ms", "1",
        "--source-fps", "x", "--format", "gif", "--width", "1", "--height", "1"},
       "error: invalid value 'x' for '--source-fps <SOURCE_FPS>': invalid float literal"},

      // trim: start defaults to 0, end required; negative floats only attached.
      {{"video", "trim", "--resource-id", "v1"}, "error: the following required arguments were not provided:\n  --end <END>"},
      {{"video", "trim", "--resource-id", "v1", "--end", "2.5"},
       "",
       [](const Cli& c) {
         // The start may be left out but the end may not, as the row before shows.
         EXPECT_EQ(args_of<Trim>(c).start, 0.0);
         // The parser does not limit the start: --start=-1e0 is accepted below as -1. Typed as a
         // separate word, -1 is taken for an option and the value counts as missing.
         EXPECT_EQ(args_of<Trim>(c).end, 2.5);
       }},
      {{"video", "trim", "--resource-id", "v1", "--end", "2", "--start", "-1"},
       "error: a value is required for '--start <START>' but none was supplied"},
      {{"video", "trim", "--resource-id", "v1", "--end", "2", "--start=-1e0"},
       "",
       [](const Cli& c) { EXPECT_EQ(args_of<Trim>(c).start, -1.0); }},

      // frame-sample has no canvas options.
      {{"video", "frame-sample", "--resource-id", "v1"},
       "",
       [](const Cli& c) { EXPECT_EQ(args_of<FrameSample>(c).at_seconds, 0.0); }},
      {{"video", "frame-sample", "--resource-id", "v1", "--at-seconds", "inf"},
       "",
       [](const Cli& c) { EXPECT_TRUE(std::isinf(args_of<FrameSample>(c).at_seconds)); }},
      {{"video", "frame-sample", "--resource-id", "v1", "--project-id", "p"},
       "error: unexpected argument '--project-id' found"},
      {{"video", "frame-sample", "--resource-id", "v1", "--no-attach"}, "error: unexpected argument '--no-attach' found"},

      // models
      {{"video", "models", "--technical", "--builtin"},
       "error: the argument '--technical' cannot be used with '--builtin'"},
      {{"video", "models", "--json", "--builtin"},
       "",
       [](const Cli& c) {
         // The conflict is between --technical and --builtin; --json can be combined with
         // --builtin.
         EXPECT_TRUE(args_of<Models>(c).json);
         EXPECT_TRUE(args_of<Models>(c).builtin);
       }},

      // generate
      {kGenerate,
       "",
       [](const Cli& c) {
         const VideoGenerateArgs& a = args_of<Generate>(c);
         EXPECT_EQ(a.model, "vidu");
         // The default is 20 minutes, the same as for 3d generate.
         EXPECT_EQ(a.task_output.timeout, (Duration{1200, 0}));
         // A plain flag that is off unless typed and takes no value. In --generate-audio true the
         // second word is therefore left over and refused as an unexpected argument.
         EXPECT_FALSE(a.clip.generate_audio);
         // Empty when not typed, so the parser does not choose a clip length itself. The rows
         // below try the edges 2 and 30 and one step beyond, 1 and 31.
         EXPECT_EQ(a.clip.duration_seconds, std::nullopt);
         EXPECT_TRUE(a.video_files.empty());
       }},
      {{"video", "generate", "--prompt", "p"}, "error: the following required arguments were not provided:\n  --model <MODEL>"},
      {with(kGenerate, {"--duration-seconds", "2"}), "", [](const Cli& c) { EXPECT_EQ(args_of<Generate>(c).clip.duration_seconds, 2u); }},
      {with(kGenerate, {"--duration-seconds", "30"}), "", [](const Cli& c) { EXPECT_EQ(args_of<Generate>(c).clip.duration_seconds, 30u); }},
      {with(kGenerate, {"--duration-seconds", "1"}),
       "error: invalid value '1' for '--duration-seconds <DURATION_SECONDS>': 1 is not in 2..=30"},
      {with(kGenerate, {"--duration-seconds", "31"}),
       "error: invalid value '31' for '--duration-seconds <DURATION_SECONDS>': 31 is not in 2..=30"},
      {with(kGenerate, {"--quote-only", "--wait"}), "error: the argument '--quote-only' cannot be used with '--wait'"},
      {with(kGenerate, {"--quote-only", "--download"}), "error: the argument '--quote-only' cannot be used with '--download'"},
      {with(kGenerate, {"--output", "v.mp4", "--quote-only"}),
       "error: the argument '--quote-only' cannot be used with '--output <OUTPUT>'"},
      {with(kGenerate, {"--quote-only", "--overwrite"}),
       "",
       [](const Cli& c) {
         // Overwrite is allowed next to quote-only here, while --wait, --download and --output are
         // refused. The 3d generate command refuses this same pair, so the conflict lists of the
         // two commands cannot be merged.
         EXPECT_TRUE(args_of<Generate>(c).quote_only);
         EXPECT_TRUE(args_of<Generate>(c).task_output.overwrite);
       }},
      {with(kGenerate, {"--first-frame-file", "a.png", "--first-frame-resource", "r1"}),
       "error: the argument '--first-frame-file <FIRST_FRAME_FILE>' cannot be used with '--first-frame-resource "
       "<FIRST_FRAME_RESOURCE>'"},
      {with(kGenerate, {"--last-frame-resource", "r1", "--last-frame-file", "z.png"}),
       "error: the argument '--last-frame-file <LAST_FRAME_FILE>' cannot be used with '--last-frame-resource "
       "<LAST_FRAME_RESOURCE>'"},
      {with(kGenerate, {"--first-frame-file", "a.png", "--last-frame-resource", "r2"}),
       "",
       [](const Cli& c) {
         // File and resource exclude each other just within one frame. A first frame from a file
         // can be combined with a last frame from a resource.
         EXPECT_EQ(args_of<Generate>(c).first_frame_file, std::filesystem::path("a.png"));
         EXPECT_EQ(args_of<Generate>(c).last_frame_resource, "r2");
       }},
      {with(kGenerate, {"--generate-audio", "true"}), "error: unexpected argument 'true' found"},
      {with(kGenerate, {"--video-file", "a.mp4", "--audio-resource", "ar", "--video-file=b.mp4", "--audio-file",
                        "x.wav", "--video-resource", "vr", "--reference-file", "r.png", "--upload-receipt-dir", "rc"}),
       "",
       [](const Cli& c) {
         // The row mixes files and resources of several kinds, and attached values with separate
         // ones, to show that a value lands in the list of its own option.
         const VideoGenerateArgs& a = args_of<Generate>(c);
         // Both files are kept in typed order although --audio-resource stands between them.
         EXPECT_EQ(a.video_files, (std::vector<std::filesystem::path>{"a.mp4", "b.mp4"}));
         EXPECT_EQ(a.audio_files, (std::vector<std::filesystem::path>{"x.wav"}));
         EXPECT_EQ(a.audio_resources, (std::vector<std::string>{"ar"}));
         EXPECT_EQ(a.video_resources, (std::vector<std::string>{"vr"}));
         EXPECT_EQ(a.reference_files, (std::vector<std::filesystem::path>{"r.png"}));
         EXPECT_EQ(a.upload_receipt_dir, std::filesystem::path("rc"));
       }},

      // extract-frames: exactly one source.
      {{"video", "extract-frames", "--output", "frames"},
       "error: the following required arguments were not provided:\n  <--input <INPUT>|--resource-id <RESOURCE_ID>>"},
      {with(kExtract, {"--resource-id", "v1"}),
       "error: the argument '--input <INPUT>' cannot be used with '--resource-id <RESOURCE_ID>'"},
      {{"video", "extract-frames", "--resource-id", "v1"},
       "error: the following required arguments were not provided:\n  --output <DIRECTORY>"},
      {{"video", "extract-frames"},
       "error: the following required arguments were not provided:\n  --output <DIRECTORY>\n"
       "  <--input <INPUT>|--resource-id <RESOURCE_ID>>"},
      {kExtract,
       "",
       [](const Cli& c) {
         const VideoExtractFramesArgs& a = args_of<ExtractFrames>(c);
         EXPECT_EQ(a.input, std::filesystem::path("clip.mp4"));
         // Exactly one of input and resource_id holds a value after a successful parse; the next
         // row shows the opposite case.
         EXPECT_EQ(a.resource_id, std::nullopt);
         EXPECT_EQ(a.start, 0.0);
         // Without --end the field stays empty, so "no end given" is not confused with an end at 0
         // seconds.
         EXPECT_EQ(a.end, std::nullopt);
         // The default of 12 is stored as a float. The range check allows 0.1 to 60, so fractional
         // rates such as the 0.5 below are valid, unlike the whole-number --fps of
         // sequence-export.
         EXPECT_EQ(a.fps, 12.0F);
         EXPECT_EQ(a.format, "png");
         EXPECT_EQ(a.position, std::nullopt);
         EXPECT_TRUE(a.frame_index.empty());
       }},
      {{"video", "extract-frames", "--resource-id", "v1", "--output", "frames", "--fps", "0.5", "--end", "3",
        "--width", "0", "--height", "64", "--format", "webp"},
       "",
       [](const Cli& c) {
         const VideoExtractFramesArgs& a = args_of<ExtractFrames>(c);
         EXPECT_EQ(a.resource_id, "v1");
         EXPECT_EQ(a.input, std::nullopt);
         // 0.5 has an exact binary form, so plain equality works.
         EXPECT_EQ(a.fps, 0.5F);
         EXPECT_EQ(a.end, 3.0);
         // A width of 0 gets through the parser, which differs from --columns of sequence-export,
         // where 0 is refused.
         EXPECT_EQ(a.width, 0u);
         EXPECT_EQ(a.format, "webp");
       }},
      {with(kExtract, {"--fps", "0.09"}), "error: invalid value '0.09' for '--fps <FPS>': FPS must be a number between 0.1 and 60"},
      {with(kExtract, {"--format", "jpg"}), "error: invalid value 'jpg' for '--format <FORMAT>'\n  [possible values: png, webp]"},
      // Frame indices replace rate sampling and keep the order typed; the defaults never conflict.
      {with(kExtract, {"--frame-index", "3", "--frame-index", "0"}),
       "",
       [](const Cli& c) {
         // Indices keep the typed order 3, 0 and are not sorted. They must be given one per
         // option, because 1,2 is refused below as an invalid number.
         EXPECT_EQ(args_of<ExtractFrames>(c).frame_index, (std::vector<std::uint32_t>{3, 0}));
         // The field holds its default of 12 even though frame indices were given. In the next row
         // --fps 12 has the same value but was typed, and that is what makes it a conflict;
         // comparing values could not tell the two apart.
         EXPECT_EQ(args_of<ExtractFrames>(c).fps, 12.0F);
       }},
      {with(kExtract, {"--frame-index", "3", "--frame-index", "4", "--fps", "12"}),
       "error: the argument '--frame-index <FRAME_INDEX>' cannot be used with '--fps <FPS>'"},
      {with(kExtract, {"--frame-index", "1,2"}),
       "error: invalid value '1,2' for '--frame-index <FRAME_INDEX>': invalid digit found in string"},
      {with(kExtract, {"--position", "last"}),
       "",
       [](const Cli& c) { EXPECT_EQ(args_of<ExtractFrames>(c).position, "last"); }},
      {with(kExtract, {"--position", "last", "--fps", "12"}),
       "error: the argument '--position <POSITION>' cannot be used with '--fps <FPS>'"},
      {with(kExtract, {"--start", "0", "--position", "first"}),
       "error: the argument '--position <POSITION>' cannot be used with '--start <START>'"},
      {with(kExtract, {"--position", "first", "--end", "1"}),
       "error: the argument '--position <POSITION>' cannot be used with '--end <END>'"},
      {with(kExtract, {"--position", "first", "--frame-index", "0"}),
       "error: the argument '--position <POSITION>' cannot be used with '--frame-index <FRAME_INDEX>'"},
      {with(kExtract, {"--position", "middle"}),
       "error: invalid value 'middle' for '--position <POSITION>'\n  [possible values: first, last]"},
      {{"video"}, "Usage: tandrel-cli video [OPTIONS] <COMMAND>"},
  };
  // Parses and checks the rows; until this call the table holds just words and expectations.
  testing::run_rows(rows);
}

TEST(CliVideo, HelpPages) {
  const std::string video = testing::help_of({"video"});
  // Carries the position of the last name found into the next search, which is what turns the loop
  // into an order check.
  std::size_t at = 0;
  for (const char* name : {"sequence-export", "trim", "frame-sample", "models", "generate", "extract-frames"}) {
    // Line breaks on both sides pin the name to a line of its own, so a description after it would
    // break the match. The position is that of the leading line break, so the search resumes
    // before the break that two neighbouring lines share. Starting after the match would miss the
    // next name.
    at = video.find(std::string("\n  ") + name + "\n", at);
    // Stops at the first missing name, because a search that starts at npos finds nothing and
    // would report the remaining names as well.
    ASSERT_NE(at, std::string::npos) << name << " (listed in order, without an about line)\n" << video;
  }
  const std::string extract = testing::help_of({"video", "extract-frames"});
  // The placeholder is DIRECTORY although the option is --output; the missing-argument errors in
  // the table use the same name.
  EXPECT_EQ(testing::squeezed(testing::option_line(extract, "--output")),
            "--output <DIRECTORY> Directory receiving independent frame images");
  // The 12 shown here must agree with the default of 12.0F that the table expects.
  EXPECT_EQ(testing::squeezed(testing::option_line(extract, "--fps")),
            "--fps <FPS> Uniform extraction rate in frames per second [default: 12]");
  const std::string generate = testing::help_of({"video", "generate"});
  // Compares the whole line, so this also shows that the option has no description.
  EXPECT_EQ(testing::squeezed(testing::option_line(generate, "--reference-file")),
            "--reference-file <REFERENCE_FILES>");
  EXPECT_EQ(testing::squeezed(testing::option_line(generate, "--video-file")), "--video-file <VIDEO_FILES>");
  // Names selected options: --video-file is checked just above but is not listed. Canvas options
  // come before the session options, and the command's own options follow.
  testing::expect_option_order(generate, {"--project-id", "--no-attach", "--function", "--binding", "--api-url",
                                          "--session-file", "--model", "--prompt", "--reference-file",
                                          "--upload-receipt-dir", "--first-frame-file", "--quote-only", "--timeout"});
}

}  // namespace
}  // namespace tandrel::cli::video
