// The `3d` command family: the 3D model listing, 3D generation, the published processing tools
// (retopologize, texture, rig) and the export of a model to original/GLB or, converted locally,
// OBJ/FBX.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "args/three_d.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::three_d {

// The records this family fills.
using namespace tandrel::args::three_d;

// The alternatives of ThreeDCommand.
struct Models {
  ModelsArgs args;
};
struct Generate {
  ThreeDGenerateArgs args;
};
struct Retopologize {
  RetopologyArgs args;
};
struct Texture {
  TextureArgs args;
};
struct Rig {
  RigArgs args;
};
struct Export {
  ExportArgs args;
};

// One alternative per subcommand, in declaration order.
using ThreeDCommand = std::variant<Models, Generate, Retopologize, Texture, Rig, Export>;

// The `3d` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `3d`.
ThreeDCommand read_command(const Matches& m);

}  // namespace tandrel::cli::three_d
