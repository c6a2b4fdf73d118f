// `image animation`: ranges at both edges, the frame-rate parser, exact formats, the pairwise
// frame-source conflicts, separate reference lists and the value-name overrides.
#include <gtest/gtest.h>

#include "cli_table.hpp"

namespace tandrel::cli::image {
namespace {

using testing::alternative;
using testing::Row;

// Unwraps the parsed command down to the animation arguments for the row checks. The result refers
// into c, so it is valid as long as the Cli passed to the check.
const SequenceAnimationArgs& anim(const Cli& c) { return alternative<Animation, Image>(c).args; }

// Builds the shortest command line that parses, with the required --prompt already in it, and
// appends the words under test. A row that needs the prompt to be missing has to spell out its
// words, and adding --prompt through here makes a repeat.
std::vector<std::string> line(std::vector<std::string> more = {}) {
  std::vector<std::string> a{"image", "animation", "--prompt", "a hopping frog"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(CliImageAnimation, Table) {
  // A row holds the words, the expected error and a check of the parsed values. An empty error
  // means the line must parse, and the error rows leave the check out. The frame count 6 is
  // accepted although 6 - 1 is not a multiple of 4, because just the limits 5 and 121 are applied
  // while parsing. Both 60.01 and nan get the parser's own message instead of the usual range
  // text.
  const Row rows[] = {
      {line(), "",
       [](const Cli& c) {
         const SequenceAnimationArgs& a = anim(c);
         EXPECT_EQ(a.prompt, "a hopping frog");
         EXPECT_FALSE(a.local);
         // The default itself fits the 4n+1 rule: 4 * 6 + 1 = 25.
         EXPECT_EQ(a.frame_count, 25u);
         EXPECT_EQ(a.width, 512u);
         EXPECT_EQ(a.height, 512u);
         // 12 has an exact float value, so comparing with == is sound here.
         EXPECT_EQ(a.fps, 12.0F);
         EXPECT_EQ(a.format, "png");
         EXPECT_EQ(a.fixed_crop, "none");
         // No default is filled in, so a command can tell an omitted duration from a chosen one.
         EXPECT_EQ(a.clip.duration_seconds, std::nullopt);
         EXPECT_FALSE(a.clip.generate_audio);
         EXPECT_EQ(a.poll_interval, (Duration{2, 0}));
         // Ten minutes, kept as 600 whole seconds.
         EXPECT_EQ(a.timeout, (Duration{600, 0}));
         EXPECT_TRUE(a.reference_files.empty());
       }},
      {{"image", "animation", "--local", "--frame-count", "9", "--width", "256", "--height", "1280", "--json"},
       "error: the following required arguments were not provided:\n  --prompt <PROMPT>"},

      // Ranges: frame count 5..=121 (the 4n+1 rule is the command's), sizes 256..=1280, 2..=15 s.
      {line({"--frame-count", "5", "--width", "256", "--height", "1280", "--duration-seconds", "2"}), "",
       [](const Cli& c) {
         // This row sits on the lower edge for frame count, width and duration and on the upper
         // edge for height, so one parse covers four limits.
         EXPECT_EQ(anim(c).frame_count, 5u);
         EXPECT_EQ(anim(c).width, 256u);
         EXPECT_EQ(anim(c).height, 1280u);
         // The field is optional, and comparing it with a plain number also requires that it is
         // set.
         EXPECT_EQ(anim(c).clip.duration_seconds, 2u);
       }},
      {line({"--frame-count", "121", "--duration-seconds", "15"}), "",
       [](const Cli& c) { EXPECT_EQ(anim(c).frame_count, 121u); }},
      {line({"--frame-count", "6"}), "", [](const Cli& c) { EXPECT_EQ(anim(c).frame_count, 6u); }},
      {line({"--frame-count", "4"}), "error: invalid value '4' for '--frame-count <FRAME_COUNT>': 4 is not in 5..=121"},
      {line({"--frame-count", "122"}),
       "error: invalid value '122' for '--frame-count <FRAME_COUNT>': 122 is not in 5..=121"},
      {line({"--width", "255"}), "error: invalid value '255' for '--width <WIDTH>': 255 is not in 256..=1280"},
      {line({"--height", "1281"}), "error: invalid value '1281' for '--height <HEIGHT>': 1281 is not in 256..=1280"},
      {line({"--duration-seconds", "1"}),
       "error: invalid value '1' for '--duration-seconds <DURATION_SECONDS>': 1 is not in 2..=15"},
      {line({"--duration-seconds", "16"}),
       "error: invalid value '16' for '--duration-seconds <DURATION_SECONDS>': 16 is not in 2..=15"},

      // The frame rate parser: 0.1 to 60, trimmed.
      {line({"--fps", "0.1"}), "", [](const Cli& c) { EXPECT_EQ(anim(c).fps, 0.1F); }},
      {line({"--fps", " 60 "}), "", [](const Cli& c) { EXPECT_EQ(anim(c).fps, 60.0F); }},
      {line({"--fps", "60.01"}),
       "error: invalid value '60.01' for '--fps <FPS>': FPS must be a number between 0.1 and 60"},
      {line({"--fps", "nan"}), "error: invalid value 'nan' for '--fps <FPS>': FPS must be a number between 0.1 and 60"},

      {line({"--format", "webp"}), "", [](const Cli& c) { EXPECT_EQ(anim(c).format, "webp"); }},
      {line({"--format", "gif"}), "error: invalid value 'gif' for '--format <FORMAT>'\n  [possible values: png, webp]"},

      // A frame comes from a file or a resource; first and last are independent.
      {line({"--first-frame-file", "a.png", "--first-frame-resource", "r1"}),
       "error: the argument '--first-frame-file <FIRST_FRAME_FILE>' cannot be used with '--first-frame-resource "
       "<FIRST_FRAME_RESOURCE>'"},
      {line({"--last-frame-resource", "r2", "--last-frame-file", "z.png"}),
       "error: the argument '--last-frame-file <LAST_FRAME_FILE>' cannot be used with '--last-frame-resource "
       "<LAST_FRAME_RESOURCE>'"},
      {line({"--first-frame-file", "a.png", "--last-frame-resource", "r2"}), "",
       [](const Cli& c) {
         EXPECT_EQ(anim(c).first_frame_file, std::filesystem::path("a.png"));
         EXPECT_EQ(anim(c).last_frame_resource, "r2");
         // The file given for the first frame must not spill over into the resource field, which
         // stays empty.
         EXPECT_EQ(anim(c).first_frame_resource, std::nullopt);
       }},

      // Two separate reference lists, each in the order typed.
      {line({"--reference-file", "a.png", "--reference-resource", "r1", "--reference-file", "b.png"}), "",
       [](const Cli& c) {
         // The resource typed between the two files does not disturb their order. Which resource
         // stood between which files is not kept, since the lists are separate.
         EXPECT_EQ(anim(c).reference_files, (std::vector<std::filesystem::path>{"a.png", "b.png"}));
         EXPECT_EQ(anim(c).reference_resources, (std::vector<std::string>{"r1"}));
       }},

      // Nothing ties the crop, background removal or outputs to --local at parse time.
      {line({"--fixed-crop", "1,2,3,4", "--remove-background", "--output", "frames", "--download"}), "",
       [](const Cli& c) {
         // The crop is carried as the typed text: the commas do not split it and the four numbers
         // are not yet read.
         EXPECT_EQ(anim(c).fixed_crop, "1,2,3,4");
         EXPECT_TRUE(anim(c).remove_background);
         EXPECT_EQ(anim(c).output, std::filesystem::path("frames"));
         // --download and --output do not switch on --wait; the field reports what was typed.
         EXPECT_FALSE(anim(c).wait);
       }},
      {line({"--generate-audio"}), "", [](const Cli& c) { EXPECT_TRUE(anim(c).clip.generate_audio); }},
      {line({"--generate-audio=true"}),
       "error: unexpected value 'true' for '--generate-audio' found; no more were expected"},
      {line({"--generate-audio", "true"}), "error: unexpected argument 'true' found"},
      {line({"--prompt", "again"}), "error: the argument '--prompt <PROMPT>' cannot be used multiple times"},
  };
  testing::run_rows(rows);
}

TEST(CliImageAnimation, HelpShowsValueNameOverrides) {
  const std::string help = testing::help_of({"image", "animation"});
  // The help opens directly with the usage line, so this command has no description above it.
  // Adding one would break this check.
  EXPECT_TRUE(help.starts_with("Usage: "));
  // option_line picks one option out of the help and squeezed evens out the spacing, so the
  // expected text does not depend on column widths. The value name spells out the accepted forms
  // instead of the derived FIXED_CROP.
  EXPECT_EQ(testing::squeezed(testing::option_line(help, "--fixed-crop")),
            "--fixed-crop <none|auto|LEFT,TOP,RIGHT,BOTTOM> Shared stage crop for --local; auto detects matte "
            "borders [default: none]");
  // Without the override the value would be shown as OUTPUT, as it is in the errors of `image
  // decompose run`.
  EXPECT_EQ(testing::squeezed(testing::option_line(help, "--output")), "--output <DIRECTORY>");
  EXPECT_EQ(testing::squeezed(testing::option_line(help, "--fps")), "--fps <FPS> [default: 12]");
  // The option is singular because it is typed once per file, while its value name is plural.
  EXPECT_EQ(testing::squeezed(testing::option_line(help, "--reference-file")), "--reference-file <REFERENCE_FILES>");
  // Checks a sample of options, from the shared ones at the front to the time-out at the end, so
  // reordering the option tables shows up here.
  testing::expect_option_order(
      help, {"--project-id", "--no-attach", "--api-url", "--session-file", "--local", "--first-frame-file", "--prompt",
             "--frame-count", "--fixed-crop", "--wait", "--timeout"});
}

// The resume of a stopped background removal is parsed like any command but stays out of the
// listings of `image`, whose commands are fixed.
TEST(CliImageAnimation, ResumeIsParsedButNotListed) {
  // Uses full word lists, since line() would add `animation` and its prompt.
  const Row rows[] = {
      {{"image", "animation-resume", "--receipt", "stage/processing-receipt.json", "--no-attach"},
       "",
       [](const Cli& c) {
         const AnimationResumeArgs& a = alternative<AnimationResume, Image>(c).args;
         EXPECT_EQ(a.receipt, std::filesystem::path("stage/processing-receipt.json"));
         // Shows that the resume command accepts the canvas options as well as its own receipt.
         EXPECT_TRUE(a.canvas.no_attach);
         EXPECT_EQ(a.poll_interval, (Duration{2, 0}));
         EXPECT_EQ(a.timeout, (Duration{600, 0}));
       }},
      {{"image", "animation-resume"},
       "error: the following required arguments were not provided:\n  --receipt <RECEIPT>"},
  };
  testing::run_rows(rows);
  // The parent's help must not mention the command, while the next line shows that its own help
  // can still be asked for by name.
  EXPECT_EQ(testing::help_of({"image"}).find("animation-resume"), std::string::npos);
  EXPECT_NE(testing::help_of({"image", "animation-resume"}).find("--receipt <RECEIPT>"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::cli::image
