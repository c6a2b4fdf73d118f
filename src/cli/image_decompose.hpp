// `image layer-decompose`, `image batch`, the `image decompose` family (semantic part
// decomposition with editable versioned plans) and `image extract-palette`.
#pragma once

#include <variant>

#include "args/image_decompose.hpp"
#include "cli/engine.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::image {

// The records this family fills.
using namespace tandrel::args::image;

// The alternatives of the parsed `image decompose` subcommand, in declaration order.
namespace decompose {
using Config = Subcommand<struct ImageDecomposeConfigTag, DecomposeCommonArgs>;
using List = Subcommand<struct ImageDecomposeListTag, ListArgs>;
using Analyze = Subcommand<struct ImageDecomposeAnalyzeTag, AnalyzeArgs>;
using Get = Subcommand<struct ImageDecomposeGetTag, GetArgs>;
using SavePlan = Subcommand<struct ImageDecomposeSavePlanTag, DecomposePlanArgs>;
using Run = Subcommand<struct ImageDecomposeRunTag, RunArgs>;
using Runs = Subcommand<struct ImageDecomposeRunsTag, RunsArgs>;
using GetRun = Subcommand<struct ImageDecomposeGetRunTag, GetRunArgs>;
using Retry = Subcommand<struct ImageDecomposeRetryTag, RetryArgs>;
}  // namespace decompose
using DecomposeCommand =
    std::variant<decompose::Config, decompose::List, decompose::Analyze, decompose::Get, decompose::SavePlan,
                 decompose::Run, decompose::Runs, decompose::GetRun, decompose::Retry>;

extern const CommandSpec kLayerDecomposeSpec;
extern const CommandSpec kBatchSpec;
extern const CommandSpec kDecomposeSpec;
extern const CommandSpec kExtractPaletteSpec;

LayerArgs read_layer_args(const Matches& m);
BatchArgs read_batch_args(const Matches& m);
DecomposeCommand read_decompose_command(const Matches& m);
ExtractArgs read_extract_args(const Matches& m);

}  // namespace tandrel::cli::image
