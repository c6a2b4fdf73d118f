// `image layer-decompose`: one owned image split into semantic layers by a single paid generation
// task (a fixed request to the layer decomposition billing variant), its layers downloaded into a
// new directory beside the saved task record and a manifest, and the task delivered to the canvas.
#pragma once

#include "args/image_decompose.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

inline constexpr std::string_view kLayerPrompt =
    "Decompose the input image into separate semantic layers while preserving every visual element.";

Result<CommandOutput> run_layer_decompose(const args::image::LayerArgs& args);

}  // namespace tandrel::generation
