/*
 * Turns typed command records into the plain option structs of the tool bodies in `local` and runs
 * them. Image commands go through `run_local_tool_command`, which picks a `run` overload by the
 * record's type; the video command is picked out by hand. Two bodies print through the
 * `print_text` callback, the others return their text, which is written to standard output here
 * only after success. An empty optional means "not a command of this group", while a failed Status
 * means the command ran and failed.
 */
#include "commands/local_tools_arms.hpp"

#include <type_traits>

#include "delivery/local_delivery.hpp"
#include "local/batch.hpp"
#include "local/compose_sequence.hpp"
#include "local/portrait_alignment.hpp"
#include "local/video_frames.hpp"
#include "output/public_output.hpp"

namespace tandrel::commands {

namespace {

namespace img = cli::image;

local::LocalDeliveryArgs delivery_of(const cli::LocalArgs& local) { return delivery::local_delivery_args(local); }

// For commands that carry session and canvas options instead of a `LocalArgs`; the result kind is
// fixed to "image".
local::LocalDeliveryArgs delivery_of(const cli::SessionArgs& session, const cli::CanvasArgs& canvas) {
  return delivery::default_local_delivery_args(session, canvas, {"image"});
}

Status print_text(std::string_view text) { return write_stdout(text); }

Status run(const img::AlignPortrait& c) {
  local::AlignPortraitOptions o;
  o.original = c.args.original.string();
  o.generated = c.args.generated.string();
  // Without a report path `o.report` keeps its default, so the body can tell that none was asked
  // for.
  if (c.args.report) o.report = c.args.report->string();
  o.alpha_threshold = c.args.alpha_threshold;
  o.height_tolerance = c.args.height_tolerance;
  o.baseline_tolerance = c.args.baseline_tolerance;
  o.top_tolerance = c.args.top_tolerance;
  o.axis_tolerance = c.args.axis_tolerance;
  o.delivery = delivery_of(c.args.local);
  return local::run_align_portrait(o, print_text);
}

Status run(const img::ComposeSequence& c) {
  local::ComposeOptions o;
  o.plan = c.args.plan.string();
  o.output = c.args.output.string();
  o.overwrite = c.args.overwrite;
  o.json = c.args.json;
  o.delivery = delivery_of(c.args.local);
  auto text = local::run_compose_sequence(o);
  // On failure the error goes up and nothing has been written to standard output by this arm.
  if (!text) return std::move(text).error();
  return write_stdout(*text);
}

Status run(const img::Batch& c) {
  local::BatchOptions o;
  o.plan = c.args.plan.string();
  o.output_dir = c.args.output_dir.string();
  o.continue_on_error = c.args.continue_on_error;
  o.no_attach = c.args.canvas.no_attach;
  o.api_url = c.args.session.api.api_url;
  if (c.args.session.session_file) o.session_file = c.args.session.session_file->string();
  o.delivery = delivery_of(c.args.session, c.args.canvas);
  return local::run_image_batch(o, print_text);
}

// True for a record that has a `run` overload above. The overloads live in another namespace than
// the records, so one declared below this concept would not be found and its command would
// silently yield nothing.
template <class T>
concept LocalToolArm = requires(const T& c) {
  { run(c) } -> std::same_as<Status>;
};

}  // namespace

std::optional<Status> run_local_tool_command(const cli::image::ImageCommand& command) {
  return std::visit(
      [](const auto& c) -> std::optional<Status> {
        using T = std::decay_t<decltype(c)>;
        // The test must be `if constexpr`: the branch not taken is dropped, so records without a
        // `run` overload still compile.
        if constexpr (LocalToolArm<T>) {
          return run(c);
        } else {
          return std::nullopt;
        }
      },
      command);
}

std::optional<Status> run_local_video_command(const cli::video::VideoCommand& command) {
  const auto* extract = std::get_if<cli::video::ExtractFrames>(&command);
  if (!extract) return std::nullopt;
  const cli::video::VideoExtractFramesArgs& a = extract->args;
  local::VideoFrameOptions o;
  if (a.input) o.input = a.input->string();
  o.resource_id = a.resource_id;
  o.start = a.start;
  o.end = a.end;
  o.frame_index = a.frame_index;
  o.position = a.position;
  o.output = a.output.string();
  o.fps = a.fps;
  o.format = a.format;
  o.width = a.width;
  o.height = a.height;
  o.overwrite = a.overwrite;
  o.json = a.json;
  // Extracted frames use the same "image" delivery defaults as `image batch`.
  o.delivery = delivery_of(a.session, a.canvas);
  auto text = local::extract_video_frames(o);
  if (!text) return std::move(text).error();
  return write_stdout(*text);
}

}  // namespace tandrel::commands
