// The `3d` command family: the 3D model listing, 3D generation, the published processing tools
// (retopologize, texture, rig) and the export of a model to original/GLB or, converted locally,
// OBJ/FBX.
#pragma once

#include <variant>

#include "args/three_d.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::three_d {

// The records this family fills.
using namespace tandrel::args::three_d;

// The alternatives of ThreeDCommand.
using Models = Subcommand<struct ThreeDModelsTag, ModelsArgs>;
using Generate = Subcommand<struct ThreeDGenerateTag, ThreeDGenerateArgs>;
using Retopologize = Subcommand<struct ThreeDRetopologizeTag, RetopologyArgs>;
using Texture = Subcommand<struct ThreeDTextureTag, TextureArgs>;
using Rig = Subcommand<struct ThreeDRigTag, RigArgs>;
using Export = Subcommand<struct ThreeDExportTag, ExportArgs>;

// One alternative per subcommand, in declaration order.
using ThreeDCommand = std::variant<Models, Generate, Retopologize, Texture, Rig, Export>;

// The `3d` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `3d`.
ThreeDCommand read_command(const Matches& m);

}  // namespace tandrel::cli::three_d
