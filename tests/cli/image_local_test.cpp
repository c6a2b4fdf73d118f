// The local image operations of `image`: defaults, ranges at both edges, comma-split cuts and
// their conflicts with typed (not defaulted) counts, hyphen-led numbers and refused extras.
#include <gtest/gtest.h>

#include "cli_table.hpp"

namespace tandrel::cli::image {
namespace {

using testing::alternative;
using testing::Row;

// Sits in the unnamed namespace, so it does not clash at link time with the helper of the same
// name in the generation tests. The explicit Alt also checks which subcommand was chosen, which
// matters where two commands share one record type.
template <class Alt>
const auto& args_of(const Cli& c) {
  return alternative<Alt, Image>(c).args;
}

// The options every one-file operation needs.
std::vector<std::string> io(std::string command, std::vector<std::string> more = {}) {
  std::vector<std::string> a{"image", std::move(command), "--file", "in.png", "--output", "out.png"};
  // Extra words follow the file options, so a row can add to them but not take one away. The
  // resize row that lacks --file and --output therefore writes out its full line.
  a.insert(a.end(), more.begin(), more.end());
  return a;
}
// The counterpart of io for operations that write several files: it passes --output-dir where io
// passes --output. split("auto-split") alone is already a complete line of six words.
std::vector<std::string> split(std::string command, std::vector<std::string> more = {}) {
  std::vector<std::string> a{"image", std::move(command), "--file", "sheet.png", "--output-dir", "parts"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Limits are tested as neighbours, one accepted and one refused: a width of 4294967295 parses and
// 4294967296 does not. Error texts are given in full, with the value name and the range, so
// changing a limit or renaming an option means changing its rows too.
TEST(CliImageLocal, Table) {
  const Row rows[] = {
      // resize and gif-resize share one record; defaults of the local delivery options.
      {io("resize", {"--width", "0", "--height", "+10"}),
       "",
       [](const Cli& c) {
         // The record nests by concern: file names and overwrite in output, and below it local,
         // which holds the session, canvas and observe groups.
         const ResizeArgs& a = args_of<image::Resize>(c);
         EXPECT_EQ(a.output.file, "in.png");
         EXPECT_EQ(a.output.output, "out.png");
         // Zero is accepted by the parser here, unlike the nine-slice insets, which start at 1.
         EXPECT_EQ(a.width, 0u);
         // The typed text was "+10": a leading plus is part of the number grammar and is dropped.
         // A leading minus is handled differently, as the hyphen rows below show.
         EXPECT_EQ(a.height, 10u);
         EXPECT_EQ(a.filter, "lanczos3");
         EXPECT_FALSE(a.output.overwrite);
         EXPECT_FALSE(a.output.local.observe.wait);
         EXPECT_FALSE(a.output.local.canvas.no_attach);
         EXPECT_EQ(a.output.local.canvas.project_id, std::nullopt);
         EXPECT_EQ(a.output.local.session.session_file, std::nullopt);
         EXPECT_EQ(a.output.local.observe.poll_interval, (Duration{2, 0}));
         // Local operations wait 120 seconds by default, not the 600 that the generation tests
         // expect. The poll interval of two seconds is the same in both.
         EXPECT_EQ(a.output.local.observe.timeout, (Duration{120, 0}));
       }},
      {io("gif-resize", {"--width", "4294967295", "--height", "1", "--filter=catmull-rom", "--no-attach",
                         "--project-id", "p1", "--wait", "--timeout=1500ms", "--overwrite", "--json"}),
       "",
       [](const Cli& c) {
         // The record type is the same as for resize, so only the alternative picked here tells
         // the two commands apart.
         const ResizeArgs& a = args_of<image::GifResize>(c);
         EXPECT_EQ(a.width, 4294967295u);
         EXPECT_EQ(a.filter, "catmull-rom");
         EXPECT_TRUE(a.output.local.canvas.no_attach);
         EXPECT_EQ(a.output.local.canvas.project_id, "p1");
         EXPECT_TRUE(a.output.local.observe.wait);
         // 1500ms becomes one whole second plus a remainder of 500000000, which shows that the
         // second member of Duration counts nanoseconds.
         EXPECT_EQ(a.output.local.observe.timeout, (Duration{1, 500000000}));
         EXPECT_TRUE(a.output.overwrite);
         EXPECT_TRUE(a.output.json);
       }},
      {io("resize", {"--width", "4294967296", "--height", "1"}),
       "error: invalid value '4294967296' for '--width <WIDTH>': 4294967296 is not in 0..=4294967295"},
      {io("resize", {"--width", "1", "--height", "1", "--filter", "Lanczos3"}),
       "error: invalid value 'Lanczos3' for '--filter <FILTER>'\n"
       "  [possible values: nearest, triangle, catmull-rom, gaussian, lanczos3]"},
      {io("resize", {"--height", "1"}), "error: the following required arguments were not provided:\n  --width <WIDTH>"},
      {{"image", "resize", "--width", "1", "--height", "1"},
       "error: the following required arguments were not provided:\n  --file <FILE>\n  --output <OUTPUT>"},

      // nine-slice insets start at 1.
      {io("nine-slice", {"--width", "8", "--height", "8", "--left", "1", "--right", "2", "--top", "3", "--bottom",
                         "4294967295"}),
       "",
       [](const Cli& c) {
         // The target size is in a nested resize record, while the four insets are fields of the
         // operation itself.
         const NineSliceArgs& a = args_of<image::NineSlice>(c);
         EXPECT_EQ(a.resize.width, 8u);
         EXPECT_EQ(a.left, 1u);
         EXPECT_EQ(a.right, 2u);
         EXPECT_EQ(a.top, 3u);
         // The largest 32-bit number passes although the target height is 8: the parser checks
         // each inset against its own range and does not compare it with the size.
         EXPECT_EQ(a.bottom, 4294967295u);
       }},
      {io("nine-slice", {"--width", "8", "--height", "8", "--left", "0", "--right", "1", "--top", "1", "--bottom", "1"}),
       "error: invalid value '0' for '--left <LEFT>': 0 is not in 1..=4294967295"},

      // crop takes any rectangle at parse time; a second --x is refused.
      {io("crop", {"--x", "0", "--y", "0", "--width", "0", "--height", "0"}),
       "",
       [](const Cli& c) {
         const CropArgs& a = args_of<image::Crop>(c);
         // x is typed once here. The row after this one types it twice and is refused, so a
         // single-value option does not quietly keep the last value.
         EXPECT_EQ(a.x, 0u);
         EXPECT_EQ(a.height, 0u);
         EXPECT_EQ(a.output.file, "in.png");
       }},
      {io("crop", {"--x", "1", "--x", "2", "--y", "0", "--width", "1", "--height", "1"}),
       "error: the argument '--x <X>' cannot be used multiple times"},
      {io("crop", {"--x", "1", "--y", "0", "--width", "1", "--height", "1", "extra"}),
       "error: unexpected argument 'extra' found"},

      // trim-alpha: u8 threshold (default 8), padding default 0.
      {io("trim-alpha"),
       "",
       [](const Cli& c) {
         const image::TrimArgs& a = args_of<image::TrimAlpha>(c);
         // Nothing beyond the two file options was typed, so this is the command's own default.
         // auto-split has an option of the same name with another default, so the two must not be
         // merged.
         EXPECT_EQ(a.alpha_threshold, 8);
         EXPECT_EQ(a.padding, 0u);
       }},
      {io("trim-alpha", {"--alpha-threshold", "255", "--padding", "7"}),
       "",
       [](const Cli& c) {
         // 255 is the largest accepted threshold. The three rows below fail for two reasons: 256
         // and the attached -1 are out of range, while a separate -1 is not taken as a value at
         // all.
         EXPECT_EQ(args_of<image::TrimAlpha>(c).alpha_threshold, 255);
         EXPECT_EQ(args_of<image::TrimAlpha>(c).padding, 7u);
       }},
      {io("trim-alpha", {"--alpha-threshold", "256"}),
       "error: invalid value '256' for '--alpha-threshold <ALPHA_THRESHOLD>': 256 is not in 0..=255"},
      {io("trim-alpha", {"--alpha-threshold", "-1"}),
       "error: a value is required for '--alpha-threshold <ALPHA_THRESHOLD>' but none was supplied"},
      {io("trim-alpha", {"--alpha-threshold=-1"}),
       "error: invalid value '-1' for '--alpha-threshold <ALPHA_THRESHOLD>': -1 is not in 0..=255"},

      // grid-split: cuts split at commas and keep their order; only a typed count conflicts.
      {split("grid-split", {"--x-cuts", "10,20", "--y-cuts=5", "--x-cuts", "30"}),
       "",
       [](const Cli& c) {
         const GridArgs& a = args_of<image::GridSplit>(c);
         // Two occurrences are joined, 10 and 20 from the first and 30 from the second, although
         // --y-cuts stands between them. Each piece is parsed as a number by itself, so in the
         // refused "10,x" further down the error names only x.
         EXPECT_EQ(a.x_cuts, (std::vector<std::uint32_t>{10, 20, 30}));
         EXPECT_EQ(a.y_cuts, (std::vector<std::uint32_t>{5}));
         // The counts hold their default of 1 even beside cuts. A conflict check that looked at
         // the stored value would refuse this valid line, so it has to ask whether the option was
         // typed.
         EXPECT_EQ(a.rows, 1u);
         EXPECT_EQ(a.columns, 1u);
         EXPECT_EQ(a.output_dir, "parts");
         EXPECT_EQ(a.local.observe.timeout, (Duration{120, 0}));
       }},
      {split("grid-split", {"--rows", "100", "--columns", "1"}),
       "",
       [](const Cli& c) {
         const GridArgs& a = args_of<image::GridSplit>(c);
         // 100 is the upper limit for rows. The typed --columns 1 equals its default and causes no
         // conflict, because no cuts are given.
         EXPECT_EQ(a.rows, 100u);
         EXPECT_TRUE(a.x_cuts.empty());
         EXPECT_TRUE(a.y_cuts.empty());
       }},
      {split("grid-split", {"--x-cuts", "10", "--columns", "2"}),
       "error: the argument '--x-cuts <X_CUTS>' cannot be used with '--columns <COLUMNS>'"},
      {split("grid-split", {"--rows", "2", "--y-cuts", "10"}),
       "error: the argument '--y-cuts <Y_CUTS>' cannot be used with '--rows <ROWS>'"},
      {split("grid-split", {"--x-cuts", "10,x"}), "error: invalid value 'x' for '--x-cuts <X_CUTS>': invalid digit found in string"},
      {split("grid-split", {"--rows", "101"}), "error: invalid value '101' for '--rows <ROWS>': 101 is not in 1..=100"},
      {split("grid-split", {"--columns", "0"}), "error: invalid value '0' for '--columns <COLUMNS>': 0 is not in 1..=100"},

      // auto-split: its threshold defaults to 0, unlike trim-alpha's.
      {split("auto-split"),
       "",
       [](const Cli& c) {
         const AutoSplitArgs& a = args_of<image::AutoSplit>(c);
         // With a default threshold of 0 and a minimum size of 8, this command does not share the
         // trim-alpha defaults. Only the padding of 0 agrees.
         EXPECT_EQ(a.alpha_threshold, 0);
         EXPECT_EQ(a.merge_distance, 1u);
         EXPECT_EQ(a.min_size, 8u);
         EXPECT_EQ(a.padding, 0u);
         EXPECT_FALSE(a.json);
       }},
      {split("auto-split", {"--merge-distance", "100", "--min-size", "1", "--json"}),
       "",
       [](const Cli& c) {
         // One row takes the top of one range and the bottom of another: 100 for the merge
         // distance and 1 for the minimum size. The two rows below step just outside, to 101 and
         // 0.
         EXPECT_EQ(args_of<image::AutoSplit>(c).merge_distance, 100u);
         EXPECT_EQ(args_of<image::AutoSplit>(c).min_size, 1u);
       }},
      {split("auto-split", {"--merge-distance", "101"}),
       "error: invalid value '101' for '--merge-distance <MERGE_DISTANCE>': 101 is not in 0..=100"},
      {split("auto-split", {"--min-size", "0"}),
       "error: invalid value '0' for '--min-size <MIN_SIZE>': 0 is not in 1..=4294967295"},

      // compose-sequence needs both the plan and the output.
      {{"image", "compose-sequence", "--plan", "plan.json"},
       "error: the following required arguments were not provided:\n  --output <OUTPUT>"},
      {{"image", "compose-sequence", "--plan", "plan.json", "--output", "sheet.gif", "--overwrite"},
       "",
       [](const Cli& c) {
         // Plan and output are fields of this record itself; there is no input file option, which
         // is why the rows do not use io.
         const ComposeArgs& a = args_of<image::ComposeSequence>(c);
         EXPECT_EQ(a.plan, "plan.json");
         EXPECT_EQ(a.output, "sheet.gif");
         EXPECT_TRUE(a.overwrite);
       }},

      // align-portrait: float grammar, signed tolerances only attached when negative.
      {{"image", "align-portrait", "--original", "o.png", "--generated", "g.png"},
       "",
       [](const Cli& c) {
         const AlignPortraitArgs& a = args_of<image::AlignPortrait>(c);
         EXPECT_EQ(a.report, std::nullopt);
         EXPECT_EQ(a.alpha_threshold, 8);
         // Compares with a small tolerance for rounding, since 0.02 has no exact binary form. The
         // other tolerances are whole numbers and are compared exactly.
         EXPECT_DOUBLE_EQ(a.height_tolerance, 0.02);
         // The three pixel tolerances do not share one default: the baseline has 4, the top and
         // the axis 8.
         EXPECT_EQ(a.baseline_tolerance, 4);
         EXPECT_EQ(a.top_tolerance, 8);
         EXPECT_EQ(a.axis_tolerance, 8);
       }},
      {{"image", "align-portrait", "--original", "o.png", "--generated", "g.png", "--report", "r.json",
        "--height-tolerance", "1e-2", "--baseline-tolerance=-3", "--top-tolerance", "-2147483648"},
       "error: a value is required for '--top-tolerance <TOP_TOLERANCE>' but none was supplied"},
      {{"image", "align-portrait", "--original", "o.png", "--generated", "g.png", "--report", "r.json",
        "--height-tolerance", "1e-2", "--baseline-tolerance=-3", "--axis-tolerance=2147483647"},
       "",
       [](const Cli& c) {
         // The row before this one is refused because of "--top-tolerance -2147483648". That
         // number lies within the 32-bit range, but as a separate word starting with a hyphen it
         // is not taken as a value, so the range is not even consulted.
         const AlignPortraitArgs& a = args_of<image::AlignPortrait>(c);
         EXPECT_EQ(a.report, std::filesystem::path("r.json"));
         // Exponent form is part of the float grammar: 1e-2 is read as 0.01. Its hyphen is
         // harmless because the word does not begin with it.
         EXPECT_DOUBLE_EQ(a.height_tolerance, 0.01);
         EXPECT_EQ(a.baseline_tolerance, -3);
         // The largest signed 32-bit number, 2^31 - 1. The last row of the table types one more
         // and gets the range error.
         EXPECT_EQ(a.axis_tolerance, 2147483647);
       }},
      {{"image", "align-portrait", "--original", "o.png", "--generated", "g.png", "--baseline-tolerance", "-3"},
       "error: a value is required for '--baseline-tolerance <BASELINE_TOLERANCE>' but none was supplied"},
      {{"image", "align-portrait", "--original", "o.png", "--generated", "g.png", "--height-tolerance", "0.o2"},
       "error: invalid value '0.o2' for '--height-tolerance <HEIGHT_TOLERANCE>': invalid float literal"},
      {{"image", "align-portrait", "--original", "o.png", "--generated", "g.png", "--axis-tolerance=2147483648"},
       "error: invalid value '2147483648' for '--axis-tolerance <AXIS_TOLERANCE>': 2147483648 is not in "
       "-2147483648..=2147483647"},
  };
  testing::run_rows(rows);
}

// Help output is tested apart from the table because it depends on the order in which options are
// declared, which the parsed records do not show. Moving a flattened group changes the expected
// order below.
TEST(CliImageLocal, DescriptionsAndOptionOrder) {
  const std::string resize = testing::help_of({"image", "resize"});
  // The about line comes first and ends with its newline, ahead of the usage line.
  EXPECT_TRUE(resize.starts_with("Resize a local static image; --no-attach keeps processing offline\n")) << resize;
  // gif-resize shares the record of resize but starts directly with its usage, so the about line
  // belongs to the subcommand and not to the record.
  EXPECT_TRUE(testing::help_of({"image", "gif-resize"}).starts_with("Usage: "));
  // Flattened groups stand at their place: session, canvas, local delivery, then the files.
  testing::expect_option_order(
      resize, {"--api-url", "--session-file", "--project-id", "--no-attach", "--wait", "--poll-interval", "--timeout",
               "--file", "--output", "--overwrite", "--json", "--width", "--height", "--filter"});
  const std::string align = testing::help_of({"image", "align-portrait"});
  // Equality shows that the option has no description and that the default is printed in its short
  // form, 0.02, without further digits.
  EXPECT_EQ(testing::squeezed(testing::option_line(align, "--height-tolerance")),
            "--height-tolerance <HEIGHT_TOLERANCE> [default: 0.02]");
}

}  // namespace
}  // namespace tandrel::cli::image
