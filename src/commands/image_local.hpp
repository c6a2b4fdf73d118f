// The local image tools of the `image` family: the work runs on this machine (local/), and the
// outputs go to the canvas through the delivery layer unless --no-attach is given. The family's
// dispatcher takes these arms into its overload set.
#pragma once

#include "cli/image.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands::image_local {

Result<CommandOutput> run(const cli::image::Resize& c);
Result<CommandOutput> run(const cli::image::GifResize& c);
Result<CommandOutput> run(const cli::image::NineSlice& c);
Result<CommandOutput> run(const cli::image::Crop& c);
Result<CommandOutput> run(const cli::image::TrimAlpha& c);
Result<CommandOutput> run(const cli::image::GridSplit& c);
Result<CommandOutput> run(const cli::image::AutoSplit& c);
Result<CommandOutput> run(const cli::image::ExtractPalette& c);
Result<CommandOutput> run(const cli::image::ComposeSequence& c);
Result<CommandOutput> run(const cli::image::AlignPortrait& c);
Result<CommandOutput> run(const cli::image::Batch& c);

}  // namespace tandrel::commands::image_local
