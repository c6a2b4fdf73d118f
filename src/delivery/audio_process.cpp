/*
 * Checks the time range before it builds the request, includes an end only when one was given, and
 * hands the call to run_media_tool with the format as extension.
 */
#include "delivery/audio_process.hpp"

#include <nlohmann/json.hpp>

#include "delivery/media_commands.hpp"

namespace tandrel::delivery {

Result<CommandOutput> run_audio_process(const args::audio::AudioProcessArgs& args) {
  TRY(check_time_range(args.start, args.end));
  nlohmann::json params = {{"trimStart", args.start}, {"format", args.format}, {"normalize", args.normalize}};
  if (args.end) params["trimEnd"] = *args.end;
  return run_media_tool(args.tool, "audio.process", std::move(params), "." + args.format, &args.canvas);
}

}  // namespace tandrel::delivery
