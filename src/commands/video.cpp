#include "commands/video.hpp"

#include "commands/dispatch.hpp"
#include "commands/models.hpp"
#include "delivery/local_delivery.hpp"
#include "local/video_frames.hpp"

namespace tandrel::commands {

namespace {

namespace vd = cli::video;

Result<CommandOutput> run(const vd::Models& c) { return run_model_listing(c.args, "video"); }

// The frames go to the canvas with the fixed waiting of the default local delivery.
Result<CommandOutput> run(const vd::ExtractFrames& c) {
  return local::extract_video_frames(c.args,
                                     delivery::default_local_delivery_args(c.args.session, c.args.canvas, {"image"}));
}

template <class T>
requires one_of<T, vd::SequenceExport, vd::Trim, vd::FrameSample, vd::Generate> Result<CommandOutput> run(const T&) {
  return not_built_yet("video");
}

}  // namespace

Result<CommandOutput> run_video_command(const cli::video::VideoCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
