/*
 * Connects each 3D tool command to the shared processing flow: a request builder checks the
 * options, and its result goes on to run_3d_processing.
 */
#include "generation/three_d_tools.hpp"

#include "generation/three_d_processing.hpp"

namespace tandrel::generation {

namespace {

// A failed builder result is returned here, before the flow opens a platform session.
Result<CommandOutput> process(Result<ProcessingRequest> request, const args::ProcessingArgs& args) {
  if (!request) return std::move(request).error();
  return run_3d_processing(args, *request);
}

}  // namespace

Result<CommandOutput> run_3d_retopologize(const args::three_d::RetopologyArgs& args) {
  return process(retopologize_request(args), args.processing);
}
Result<CommandOutput> run_3d_texture(const args::three_d::TextureArgs& args) {
  return process(texture_request(args), args.processing);
}
Result<CommandOutput> run_3d_rig(const args::three_d::RigArgs& args) {
  return process(rig_request(args), args.processing);
}

}  // namespace tandrel::generation
