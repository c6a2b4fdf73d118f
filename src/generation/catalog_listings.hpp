// The listings of the catalogues a generation request chooses from: the models of a kind, the
// account's colour palettes, the public style library and the published function directory. Each
// prints its data as JSON with --json, else as the catalogue's text table.
#pragma once

#include <string_view>

#include "args/functions.hpp"
#include "args/option_groups.hpp"
#include "args/styles.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// The model listing of a kind ("image", "audio", "video", "3d").
Result<CommandOutput> run_model_listing(const args::ModelsArgs& args, std::string_view kind);

Result<CommandOutput> run_palette_listing(const args::JsonSessionArgs& args);

// The table's header goes out even when the items are refused, so a bad answer still shows the
// columns.
Result<CommandOutput> run_style_listing(const args::styles::StylesListArgs& args);

// The 3D processing directory has another shape and is always shown whole as JSON; one function
// (--function) is shown as JSON too.
Result<CommandOutput> run_function_listing(const args::functions::FunctionsArgs& args);

}  // namespace tandrel::generation
