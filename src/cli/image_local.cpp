/*
 * Describes the command lines of the local image operations and converts their matches into
 * argument records; the pixel work itself happens elsewhere. Each option table joins a shared
 * group with the options special to one command, and the matching reader calls the shared group's
 * reader before picking up the rest by name. Options that are required or have a default are read
 * as plain values, and the one that is neither is read as an optional. A change to a table's
 * defaults or required marks therefore has to be checked against its reader.
 */
#include "cli/image_local.hpp"

namespace tandrel::cli::image {
namespace {

// Nine-slice takes everything resize takes plus four borders. All four must be given and be at
// least 1, so a border cannot be left out or set to zero.
constexpr auto kNineSliceOptions =
    join(kResizeArgs, options(opt::u32("left").min(1).required(), opt::u32("right").min(1).required(),
                              opt::u32("top").min(1).required(), opt::u32("bottom").min(1).required()));

// The origin is required like the size: there is no default of 0,0, so a crop from the top left
// corner must say so.
constexpr auto kCropOptions = join(kOutputArgs, options(opt::u32("x").required(), opt::u32("y").required(),
                                                        opt::u32("width").required(), opt::u32("height").required()));

constexpr auto kTrimAlphaOptions = join(
    kOutputArgs,
    options(opt::u8("alpha_threshold").default_value("8"),
            opt::u32("padding").default_value("0").help("Extra transparent border retained inside the source bounds")));

// Cuts and counts are exclusive per axis. Explicit x_cuts rule out columns but can still be
// combined with rows, and y_cuts can be combined with columns.
constexpr std::string_view kXCutsConflicts[] = {"columns"};
constexpr std::string_view kYCutsConflicts[] = {"rows"};
// Cut positions may be repeated or comma-separated, so 32,96 in one option equals 32 and 96 in
// two. Rows and columns default to 1, which means a call with neither counts nor cuts describes a
// single cell.
constexpr auto kGridSplitOptions =
    join(kLocalArgs, options(opt::path("file").required(), opt::path("output_dir").required(),
                             opt::u32("rows").range(1, 100).default_value("1"),
                             opt::u32("columns").range(1, 100).default_value("1"),
                             opt::u32("x_cuts")
                                 .repeatable()
                                 .comma_split()
                                 .conflicts(kXCutsConflicts)
                                 .help("Explicit x boundaries instead of equal-width columns"),
                             opt::u32("y_cuts")
                                 .repeatable()
                                 .comma_split()
                                 .conflicts(kYCutsConflicts)
                                 .help("Explicit y boundaries instead of equal-height rows"),
                             opt::flag("json")));

// The alpha threshold defaults to 0 here, unlike the 8 used by trim-alpha and align-portrait. The
// size limit applies to both sides of a merged box: with the default of 8, a box of 20 by 5 falls
// short on height.
constexpr auto kAutoSplitOptions = join(
    kLocalArgs,
    options(opt::path("file").required(), opt::path("output_dir").required(),
            opt::u8("alpha_threshold").default_value("0"),
            opt::u32("merge_distance")
                .range(0, 100)
                .default_value("1")
                .help("Maximum Euclidean gap between component boundary pixels"),
            opt::u32("min_size").min(1).default_value("8").help("Minimum bounding-box width AND height, after merging"),
            opt::u32("padding").default_value("0"), opt::flag("json")));

constexpr auto kComposeSequenceOptions =
    join(kLocalArgs,
         options(opt::path("plan").required().help("Ordered JSON frames with file, optional sourceRect and durationMs"),
                 opt::path("output").required().help("PNG/WebP sprite sheet or animated GIF"), opt::flag("overwrite"),
                 opt::flag("json")));

// The height tolerance is a floating-point value while the other three are whole numbers, so the
// readers must use different number types.
constexpr auto kAlignPortraitOptions =
    join(kLocalArgs,
         options(opt::path("original").required(), opt::path("generated").required(), opt::path("report"),
                 opt::u8("alpha_threshold").default_value("8"), opt::f64("height_tolerance").default_value("0.02"),
                 opt::i32("baseline_tolerance").default_value("4"), opt::i32("top_tolerance").default_value("8"),
                 opt::i32("axis_tolerance").default_value("8")));

}  // namespace

constexpr CommandSpec kResizeSpec =
    CommandSpec::leaf("resize", kResizeArgs)
        .with_about("Resize a local static image; --no-attach keeps processing offline");
// This shares the whole option table with resize, so an option added to kResizeArgs appears in
// both commands and in nine-slice too.
constexpr CommandSpec kGifResizeSpec = CommandSpec::leaf("gif-resize", kResizeArgs);
constexpr CommandSpec kNineSliceSpec = CommandSpec::leaf("nine-slice", kNineSliceOptions);
constexpr CommandSpec kCropSpec = CommandSpec::leaf("crop", kCropOptions);
constexpr CommandSpec kTrimAlphaSpec = CommandSpec::leaf("trim-alpha", kTrimAlphaOptions);
constexpr CommandSpec kGridSplitSpec = CommandSpec::leaf("grid-split", kGridSplitOptions);
constexpr CommandSpec kAutoSplitSpec = CommandSpec::leaf("auto-split", kAutoSplitOptions);
constexpr CommandSpec kComposeSequenceSpec = CommandSpec::leaf("compose-sequence", kComposeSequenceOptions);
constexpr CommandSpec kAlignPortraitSpec = CommandSpec::leaf("align-portrait", kAlignPortraitOptions);

// The borders need no presence check because the table marks them required.
NineSliceArgs read_nine_slice_args(const Matches& m) {
  NineSliceArgs a;
  a.resize = read_resize_args(m);
  a.left = m.number<std::uint32_t>("left");
  a.right = m.number<std::uint32_t>("right");
  a.top = m.number<std::uint32_t>("top");
  a.bottom = m.number<std::uint32_t>("bottom");
  return a;
}

CropArgs read_crop_args(const Matches& m) {
  CropArgs a;
  a.output = read_output_args(m);
  a.x = m.number<std::uint32_t>("x");
  a.y = m.number<std::uint32_t>("y");
  a.width = m.number<std::uint32_t>("width");
  a.height = m.number<std::uint32_t>("height");
  return a;
}

TrimArgs read_trim_args(const Matches& m) {
  TrimArgs a;
  a.output = read_output_args(m);
  // The threshold is stored in eight bits, matching the opt::u8 declaration; widening one side
  // means widening the other.
  a.alpha_threshold = m.number<std::uint8_t>("alpha_threshold");
  a.padding = m.number<std::uint32_t>("padding");
  return a;
}

GridArgs read_grid_args(const Matches& m) {
  GridArgs a;
  a.local = read_local_args(m);
  a.file = m.path("file");
  a.output_dir = m.path("output_dir");
  a.rows = m.number<std::uint32_t>("rows");
  // The default leaves 1 in columns even when x_cuts is given, and rows behaves the same with
  // y_cuts. Code using the record has to look at the cut lists before trusting the counts.
  a.columns = m.number<std::uint32_t>("columns");
  a.x_cuts = m.numbers<std::uint32_t>("x_cuts");
  a.y_cuts = m.numbers<std::uint32_t>("y_cuts");
  a.json = m.flag("json");
  return a;
}

AutoSplitArgs read_auto_split_args(const Matches& m) {
  AutoSplitArgs a;
  a.local = read_local_args(m);
  a.file = m.path("file");
  a.output_dir = m.path("output_dir");
  a.alpha_threshold = m.number<std::uint8_t>("alpha_threshold");
  a.merge_distance = m.number<std::uint32_t>("merge_distance");
  a.min_size = m.number<std::uint32_t>("min_size");
  a.padding = m.number<std::uint32_t>("padding");
  a.json = m.flag("json");
  return a;
}

ComposeArgs read_compose_args(const Matches& m) {
  ComposeArgs a;
  a.local = read_local_args(m);
  // Only the path is stored; the JSON frames in the plan are not opened or checked at this stage.
  a.plan = m.path("plan");
  a.output = m.path("output");
  a.overwrite = m.flag("overwrite");
  a.json = m.flag("json");
  return a;
}

AlignPortraitArgs read_align_portrait_args(const Matches& m) {
  AlignPortraitArgs a;
  a.local = read_local_args(m);
  a.original = m.path("original");
  a.generated = m.path("generated");
  // The report is neither required nor defaulted, so it stays empty when not requested.
  a.report = m.opt_path("report");
  a.alpha_threshold = m.number<std::uint8_t>("alpha_threshold");
  a.height_tolerance = m.number<double>("height_tolerance");
  a.baseline_tolerance = m.number<std::int32_t>("baseline_tolerance");
  a.top_tolerance = m.number<std::int32_t>("top_tolerance");
  a.axis_tolerance = m.number<std::int32_t>("axis_tolerance");
  return a;
}

}  // namespace tandrel::cli::image
