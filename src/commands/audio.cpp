/*
 * Routes each parsed audio subcommand to its body: processing goes to the delivery layer, model
 * listing and generation to the generation layer. The overload is chosen by type at compile time,
 * so a new alternative needs its own arm here.
 */
#include "commands/audio.hpp"

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "delivery/audio_process.hpp"
#include "generation/audio_commands.hpp"
#include "generation/catalog_listings.hpp"

namespace tandrel::commands {

namespace {

namespace au = cli::audio;

Result<CommandOutput> run(const au::Models& c) { return generation::run_model_listing(c.args, "audio"); }

Result<CommandOutput> run(const au::Process& c) { return delivery::run_audio_process(c.args); }

Result<CommandOutput> run(const au::Generate& c) { return generation::run_audio_generation(c.args); }

}  // namespace

Result<CommandOutput> run_audio_command(const cli::audio::AudioCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
