#include "commands/video.hpp"

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "commands/models.hpp"
#include "commands/reference_args.hpp"
#include "commands/sequence_export.hpp"
#include "common/ascii_text.hpp"
#include "common/json_member.hpp"
#include "delivery/local_delivery.hpp"
#include "delivery/media_commands.hpp"
#include "delivery/result_downloads.hpp"
#include "generation/video_commands.hpp"
#include "local/video_frames.hpp"
#include "platform/project_context.hpp"

namespace tandrel::commands {

namespace {

namespace vd = cli::video;

Result<CommandOutput> run(const vd::Models& c) { return run_model_listing(c.args, "video"); }

// The video of --resource-id: an available video resource of the account, fetched from its owned
// URL.
Status download_owned_video(const args::SessionArgs& session, const std::string& id, const std::string& target) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(session));
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(id));
  TRY_ASSIGN(nlohmann::json record, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                               "/api/v1/resources/" + segment, "get video resource"));
  const nlohmann::json* type = json_member(record, "type");
  const nlohmann::json* status = json_member(record, "status");
  if (type == nullptr || *type != "video" || status == nullptr || *status != "available") {
    return Error("resource must be an available video");
  }
  const std::string* url = json_string_member(record, "cdnUrl");
  if (url == nullptr || url->empty()) return Error("video resource has no owned URL");
  TRY(delivery::download_output(*url, std::filesystem::path(target), false, "video", "mp4"));
  return ok_status();
}

// The frames go to the canvas with the fixed waiting of the default local delivery.
Result<CommandOutput> run(const vd::ExtractFrames& c) {
  const args::SessionArgs& session = c.args.session;
  return local::extract_video_frames(c.args, delivery::default_local_delivery_args(session, c.args.canvas, {"image"}),
                                     [&session](const std::string& id, const std::string& target) {
                                       return download_owned_video(session, id, target);
                                     });
}

Result<CommandOutput> run(const vd::Trim& c) {
  const vd::TrimArgs& a = c.args;
  TRY(delivery::check_time_range(a.start, a.end));
  return delivery::run_media_tool(a.tool, "video.trim", {{"trimStart", a.start}, {"trimEnd", a.end}}, ".mp4",
                                  &a.canvas);
}

// A sampled frame is a look at the source, never a canvas result: the tool runs without canvas
// options.
Result<CommandOutput> run(const vd::FrameSample& c) {
  const vd::FrameArgs& a = c.args;
  TRY(delivery::check_time_range(a.at_seconds, std::nullopt));
  if (a.tool.task_output.output) {
    const std::string extension = ascii_lower(a.tool.task_output.output->extension().string());
    if (extension != ".jpg" && extension != ".jpeg") {
      return Error("frame sampling returns JPEG; --output must end in .jpg or .jpeg");
    }
  }
  return delivery::run_media_tool(a.tool, "video.frame_sample", {{"atSeconds", a.at_seconds}}, ".jpg", nullptr);
}

// Image, video and audio references keep the order in which they were typed.
Result<CommandOutput> run(const vd::Generate& c, RawArgs raw) {
  const vd::VideoGenerateArgs& a = c.args;
  TRY_ASSIGN(auto references, parse_reference_args(raw, a.reference_files, a.reference_resources));
  const generation::TypedMediaReferences media = [&a, raw](std::string_view kind) {
    return kind == "video" ? parse_paired_file_resource_args(raw, a.video_files, a.video_resources, "video")
                           : parse_paired_file_resource_args(raw, a.audio_files, a.audio_resources, "audio");
  };
  return generation::run_video_generate(a, references, media);
}

Result<CommandOutput> run(const vd::SequenceExport& c) { return run_sequence_export(c.args); }

}  // namespace

Result<CommandOutput> run_video_command(const cli::video::VideoCommand& command, RawArgs raw) {
  return dispatch_with_raw(command, raw,
                           [](const auto& c, auto... typed) -> decltype(run(c, typed...)) { return run(c, typed...); });
}

}  // namespace tandrel::commands
