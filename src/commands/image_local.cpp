/*
 * Hands each parsed local image record to its body in local/, with the arm chosen by overload on
 * the record's type. The options go through unchanged, and most arms add only delivery arguments
 * derived from the local group inside the same record. Palette extraction passes none, and a batch
 * builds a runtime object instead. Nothing is printed here: each arm returns the body's
 * CommandOutput to its caller.
 */
#include "commands/image_local.hpp"

#include "delivery/local_delivery.hpp"
#include "generation/remove_background.hpp"
#include "local/auto_split.hpp"
#include "local/batch.hpp"
#include "local/compose_sequence.hpp"
#include "local/grid_split.hpp"
#include "local/image_edits.hpp"
#include "local/palette_extract.hpp"
#include "local/portrait_alignment.hpp"

namespace tandrel::commands::image_local {

namespace img = cli::image;

namespace {

local::LocalDeliveryArgs delivery_of(const args::LocalArgs& local) { return delivery::local_delivery_args(local); }

}  // namespace

Result<CommandOutput> run(const img::Resize& c) {
  return local::run_image_resize(c.args, delivery_of(c.args.output.local));
}
Result<CommandOutput> run(const img::GifResize& c) {
  return local::run_gif_resize(c.args, delivery_of(c.args.output.local));
}
Result<CommandOutput> run(const img::NineSlice& c) {
  // The output group sits inside the nested resize record here, one level deeper than in the plain
  // resize arm.
  return local::run_nine_slice(c.args, delivery_of(c.args.resize.output.local));
}
Result<CommandOutput> run(const img::Crop& c) {
  return local::run_image_crop(c.args, delivery_of(c.args.output.local));
}
Result<CommandOutput> run(const img::TrimAlpha& c) {
  return local::run_trim_alpha(c.args, delivery_of(c.args.output.local));
}
Result<CommandOutput> run(const img::GridSplit& c) { return local::run_grid_split(c.args, delivery_of(c.args.local)); }
Result<CommandOutput> run(const img::AutoSplit& c) { return local::run_auto_split(c.args, delivery_of(c.args.local)); }
// The body gets the parsed options alone, so this arm takes no part in canvas delivery.
Result<CommandOutput> run(const img::ExtractPalette& c) { return local::run_extract_palette(c.args); }
Result<CommandOutput> run(const img::ComposeSequence& c) {
  return local::run_compose_sequence(c.args, delivery_of(c.args.local));
}
Result<CommandOutput> run(const img::AlignPortrait& c) {
  return local::run_align_portrait(c.args, delivery_of(c.args.local));
}

// The children of a batch run without a platform of their own (but remove-background, a server
// tool whose children each deliver their result); their outputs are delivered together, with the
// fixed waiting of the default local delivery.
Result<CommandOutput> run(const img::Batch& c) {
  local::BatchRuntime runtime;
  runtime.delivery = delivery::default_local_delivery_args(c.args.session, c.args.canvas, {"image"});
  // Set for every batch, without checking here whether it has a remove-background child.
  runtime.platform = generation::remove_background_batch_platform(c.args);
  return local::run_image_batch(c.args, runtime);
}

}  // namespace tandrel::commands::image_local
