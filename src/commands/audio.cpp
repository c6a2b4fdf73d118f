#include "commands/audio.hpp"

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "delivery/media_commands.hpp"
#include "generation/audio_commands.hpp"
#include "generation/catalog_listings.hpp"

namespace tandrel::commands {

namespace {

namespace au = cli::audio;

Result<CommandOutput> run(const au::Models& c) { return generation::run_model_listing(c.args, "audio"); }

// The processed audio comes back in the format asked for, so the output must carry its extension.
Result<CommandOutput> run(const au::Process& c) {
  const au::AudioProcessArgs& a = c.args;
  TRY(delivery::check_time_range(a.start, a.end));
  nlohmann::json params = {{"trimStart", a.start}, {"format", a.format}, {"normalize", a.normalize}};
  if (a.end) params["trimEnd"] = *a.end;
  return delivery::run_media_tool(a.tool, "audio.process", std::move(params), "." + a.format, &a.canvas);
}

Result<CommandOutput> run(const au::Generate& c) { return generation::run_audio_generation(c.args); }

}  // namespace

Result<CommandOutput> run_audio_command(const cli::audio::AudioCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
