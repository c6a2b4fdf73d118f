/*
 * Routes the `video` records by type: listing and generation go to `generation`, the clip tools
 * and the sequence export to `delivery`. Generate is the one arm that also takes the raw argument
 * vector.
 */
#include "commands/video.hpp"

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "commands/reference_args.hpp"
#include "delivery/sequence_export_task.hpp"
#include "delivery/video_tools.hpp"
#include "generation/catalog_listings.hpp"
#include "generation/video_commands.hpp"

namespace tandrel::commands {

namespace {

namespace vd = cli::video;

Result<CommandOutput> run(const vd::Models& c) { return generation::run_model_listing(c.args, "video"); }

Result<CommandOutput> run(const vd::ExtractFrames& c) { return delivery::run_video_extract_frames(c.args); }
Result<CommandOutput> run(const vd::Trim& c) { return delivery::run_video_trim(c.args); }
Result<CommandOutput> run(const vd::FrameSample& c) { return delivery::run_video_frame_sample(c.args); }

// Image, video and audio references keep the order in which they were typed.
Result<CommandOutput> run(const vd::Generate& c, RawArgs raw) {
  const vd::VideoGenerateArgs& a = c.args;
  // General references are parsed at once, so an error in them ends the command before generation
  // is called.
  TRY_ASSIGN(auto references, parse_reference_args(raw, a.reference_files, a.reference_resources));
  // Video and audio references are parsed only when the body calls this with a kind, so their
  // errors surface there. "video" reads the `video` options; any other kind reads the `audio`
  // ones. `a` is captured by reference and must outlive the callable.
  const generation::TypedMediaReferences media = [&a, raw](std::string_view kind) {
    return kind == "video" ? parse_paired_file_resource_args(raw, a.video_files, a.video_resources, "video")
                           : parse_paired_file_resource_args(raw, a.audio_files, a.audio_resources, "audio");
  };
  return generation::run_video_generate(a, references, media);
}

Result<CommandOutput> run(const vd::SequenceExport& c) { return delivery::run_sequence_export(c.args); }

}  // namespace

// The pack is empty for arms that take the record alone and holds the raw arguments for Generate.
Result<CommandOutput> run_video_command(const cli::video::VideoCommand& command, RawArgs raw) {
  return dispatch_with_raw(command, raw,
                           [](const auto& c, auto... typed) -> decltype(run(c, typed...)) { return run(c, typed...); });
}

}  // namespace tandrel::commands
