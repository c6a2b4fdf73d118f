// The local image operations of `image`: resize, gif-resize, nine-slice, crop, trim-alpha,
// grid-split, auto-split, compose-sequence and align-portrait. They read and write files on the
// local disk and, unless --no-attach is given, save their results into a project canvas.
#pragma once

#include "args/image_local.hpp"
#include "cli/engine.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::image {

// The records this family fills.
using namespace tandrel::args::image;

extern const CommandSpec kResizeSpec;
extern const CommandSpec kGifResizeSpec;
extern const CommandSpec kNineSliceSpec;
extern const CommandSpec kCropSpec;
extern const CommandSpec kTrimAlphaSpec;
extern const CommandSpec kGridSplitSpec;
extern const CommandSpec kAutoSplitSpec;
extern const CommandSpec kComposeSequenceSpec;
extern const CommandSpec kAlignPortraitSpec;

NineSliceArgs read_nine_slice_args(const Matches& m);
CropArgs read_crop_args(const Matches& m);
TrimArgs read_trim_args(const Matches& m);
GridArgs read_grid_args(const Matches& m);
AutoSplitArgs read_auto_split_args(const Matches& m);
ComposeArgs read_compose_args(const Matches& m);
AlignPortraitArgs read_align_portrait_args(const Matches& m);

}  // namespace tandrel::cli::image
