/*
 * Runs the local image subcommands and prints their text. The entry point visits the command
 * variant, and a concept decides at compile time whether an alternative has a run overload here.
 * That overload copies the typed record into the options struct of its body, calls the body and
 * passes the result to print. Alternatives without an overload give an empty optional, so the
 * caller can try another handler.
 */
#include "commands/local_image_arms.hpp"

#include <type_traits>

#include "delivery/local_delivery.hpp"
#include "local/auto_split.hpp"
#include "local/grid_split.hpp"
#include "local/image_edits.hpp"
#include "local/palette_extract.hpp"
#include "output/public_output.hpp"

namespace tandrel::commands {

namespace {

namespace img = cli::image;

// Outputs go to the canvas through the delivery layer unless --no-attach is given.
local::LocalDeliveryArgs delivery_of(const cli::LocalArgs& local) { return delivery::local_delivery_args(local); }

local::ImageOutputArgs output_of(const cli::OutputArgs& o) {
  // The values are matched by position: swapping the two strings would still compile but exchange
  // input and output.
  return local::ImageOutputArgs{o.file.string(), o.output.string(), o.overwrite, o.json};
}

// Shared by resize, gif-resize and nine-slice, so a change to this mapping reaches all three.
local::ImageResizeOptions resize_of(const cli::ResizeArgs& r) {
  local::ImageResizeOptions o;
  o.io = output_of(r.output);
  o.width = r.width;
  o.height = r.height;
  o.filter = local::parse_resize_filter(r.filter);
  o.delivery = delivery_of(r.output.local);
  return o;
}

// An error is returned without being printed, and on success no line end is added here.
Status print(Result<std::string> text) {
  if (!text) return std::move(text).error();
  return write_stdout(*text);
}

Status run(const img::Resize& c) { return print(local::run_image_resize(resize_of(c.args))); }

Status run(const img::GifResize& c) { return print(local::run_gif_resize(resize_of(c.args))); }

Status run(const img::NineSlice& c) {
  // Reuses the resize conversion for the common fields, then copies them one by one into the
  // nine-slice options; a field added to the resize options must be copied here too.
  const local::ImageResizeOptions r = resize_of(c.args.resize);
  local::NineSliceOptions o;
  o.io = r.io;
  o.width = r.width;
  o.height = r.height;
  o.filter = r.filter;
  o.delivery = r.delivery;
  o.left = c.args.left;
  o.right = c.args.right;
  o.top = c.args.top;
  o.bottom = c.args.bottom;
  return print(local::run_nine_slice(o));
}

Status run(const img::Crop& c) {
  local::CropOptions o;
  o.io = output_of(c.args.output);
  o.delivery = delivery_of(c.args.output.local);
  o.x = c.args.x;
  o.y = c.args.y;
  o.width = c.args.width;
  o.height = c.args.height;
  return print(local::run_image_crop(o));
}

Status run(const img::TrimAlpha& c) {
  local::TrimAlphaOptions o;
  o.io = output_of(c.args.output);
  o.delivery = delivery_of(c.args.output.local);
  o.alpha_threshold = c.args.alpha_threshold;
  o.padding = c.args.padding;
  return print(local::run_trim_alpha(o));
}

Status run(const img::GridSplit& c) {
  local::GridSplitOptions o;
  o.file = c.args.file.string();
  o.output_dir = c.args.output_dir.string();
  o.rows = c.args.rows;
  o.columns = c.args.columns;
  // Row and column counts and explicit cuts are both handed on; this arm does not check how they
  // combine.
  o.x_cuts = c.args.x_cuts;
  o.y_cuts = c.args.y_cuts;
  o.json = c.args.json;
  o.delivery = delivery_of(c.args.local);
  return print(local::run_grid_split(o));
}

Status run(const img::AutoSplit& c) {
  local::AutoSplitOptions o;
  o.file = c.args.file.string();
  o.output_dir = c.args.output_dir.string();
  o.alpha_threshold = c.args.alpha_threshold;
  o.merge_distance = c.args.merge_distance;
  o.min_size = c.args.min_size;
  o.padding = c.args.padding;
  o.json = c.args.json;
  o.delivery = delivery_of(c.args.local);
  return print(local::run_auto_split(o));
}

Status run(const img::ExtractPalette& c) {
  local::ExtractPaletteOptions o;
  o.file = c.args.file.string();
  o.max_colors = c.args.max_colors;
  o.json = c.args.json;
  return print(local::run_extract_palette(o));
}

// Must stay below the run overloads. They live in this unnamed namespace, where argument-dependent
// lookup on the record types does not reach, so only overloads declared above are found. One added
// further down would leave its subcommand reported as not handled, with no compile error.
template <class T>
concept LocalImageArm = requires(const T& c) {
  { run(c) } -> std::same_as<Status>;
};

}  // namespace

std::optional<Status> run_local_image_command(const cli::image::ImageCommand& command) {
  return std::visit(
      [](const auto& c) -> std::optional<Status> {
        using T = std::decay_t<decltype(c)>;
        // `if constexpr` is needed because run(c) would not compile for alternatives that have no
        // overload.
        if constexpr (LocalImageArm<T>) {
          return run(c);
        } else {
          return std::nullopt;
        }
      },
      command);
}

}  // namespace tandrel::commands
