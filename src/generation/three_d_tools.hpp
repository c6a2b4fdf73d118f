// `3d retopologize`, `3d texture` and `3d rig`: each tool's rules turn its options into the
// request the shared 3D processing flow submits.
#pragma once

#include "args/three_d.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

Result<CommandOutput> run_3d_retopologize(const args::three_d::RetopologyArgs& args);
Result<CommandOutput> run_3d_texture(const args::three_d::TextureArgs& args);
Result<CommandOutput> run_3d_rig(const args::three_d::RigArgs& args);

}  // namespace tandrel::generation
