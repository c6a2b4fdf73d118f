/*
 * Routes the `3d` records by type to the generation functions. Generate alone needs the raw
 * argument vector, to recover the order in which its references were typed; the other arms work
 * from the parsed record.
 */
#include "commands/three_d.hpp"

#include "commands/dispatch.hpp"
#include "commands/reference_args.hpp"
#include "generation/catalog_listings.hpp"
#include "generation/local_model_export.hpp"
#include "generation/three_d_commands.hpp"
#include "generation/three_d_tools.hpp"

namespace tandrel::commands {

namespace {

namespace td = cli::three_d;

Result<CommandOutput> run(const td::Models& c) { return generation::run_model_listing(c.args, "3d"); }
Result<CommandOutput> run(const td::Export& c) { return generation::run_model_export(c.args); }

Result<CommandOutput> run(const td::Generate& c, RawArgs raw) {
  // A bad reference list returns its error here, before any generation starts.
  TRY_ASSIGN(auto references, parse_reference_args(raw, c.args.reference_files, c.args.reference_resources));
  return generation::run_3d_generation(c.args, std::move(references));
}

Result<CommandOutput> run(const td::Retopologize& c) { return generation::run_3d_retopologize(c.args); }
Result<CommandOutput> run(const td::Texture& c) { return generation::run_3d_texture(c.args); }
Result<CommandOutput> run(const td::Rig& c) { return generation::run_3d_rig(c.args); }

}  // namespace

// The parameter pack lets one lambda serve both shapes of `run`: with an empty pack it calls
// `run(c)`, with the raw arguments `run(c, raw)`.
Result<CommandOutput> run_three_d_command(const cli::three_d::ThreeDCommand& command, RawArgs raw) {
  return dispatch_with_raw(command, raw,
                           [](const auto& c, auto... typed) -> decltype(run(c, typed...)) { return run(c, typed...); });
}

}  // namespace tandrel::commands
