#include "commands/three_d.hpp"

#include "commands/dispatch.hpp"
#include "commands/local_model_export.hpp"
#include "commands/models.hpp"

namespace tandrel::commands {

namespace {

namespace td = cli::three_d;

Result<CommandOutput> run(const td::Models& c) { return run_model_listing(c.args, "3d"); }
Result<CommandOutput> run(const td::Export& c) { return run_model_export(c.args); }

template <class T>
requires one_of<T, td::Generate, td::Retopologize, td::Texture, td::Rig> Result<CommandOutput> run(const T&) {
  return not_built_yet("3d");
}

}  // namespace

Result<CommandOutput> run_three_d_command(const cli::three_d::ThreeDCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
