#include "commands/audio.hpp"

#include "commands/dispatch.hpp"
#include "commands/models.hpp"

namespace tandrel::commands {

namespace {

namespace au = cli::audio;

Result<CommandOutput> run(const au::Models& c) { return run_model_listing(c.args, "audio"); }

template <class T>
requires one_of<T, au::Process, au::Generate> Result<CommandOutput> run(const T&) { return not_built_yet("audio"); }

}  // namespace

Result<CommandOutput> run_audio_command(const cli::audio::AudioCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
