/*
 * Checks the options of three video tools and hands the work on. Frame extraction gives the local
 * extractor a callback that turns a resource ID into a file at a target path, so the lookup and
 * download happen only when that callback is called. Trim and frame sampling pass a small
 * parameter object to one shared tool runner, which gets canvas options only for a trim.
 */
#include "delivery/video_tools.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "common/ascii_text.hpp"
#include "common/json_member.hpp"
#include "delivery/local_delivery.hpp"
#include "delivery/media_commands.hpp"
#include "delivery/result_downloads.hpp"
#include "local/video_frames.hpp"
#include "platform/project_context.hpp"

namespace tandrel::delivery {

namespace {

// The video of --resource-id: an available video resource of the account, fetched from its owned
// URL.
Status download_owned_video(const args::SessionArgs& session, const std::string& id, const std::string& target) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(session));
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(id));
  TRY_ASSIGN(nlohmann::json record, platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                               "/api/v1/resources/" + segment, "get video resource"));
  const nlohmann::json* type = json_member(record, "type");
  const nlohmann::json* status = json_member(record, "status");
  // A member of another type compares unequal to these strings, so it is refused like a wrong
  // value; the null tests must come before the dereferences.
  if (type == nullptr || *type != "video" || status == nullptr || *status != "available") {
    return Error("resource must be an available video");
  }
  const std::string* url = json_string_member(record, "cdnUrl");
  if (url == nullptr || url->empty()) return Error("video resource has no owned URL");
  TRY(download_output(*url, std::filesystem::path(target), false, "video", "mp4"));
  return ok_status();
}

}  // namespace

Result<CommandOutput> run_video_extract_frames(const args::video::VideoExtractFramesArgs& args) {
  const args::SessionArgs& session = args.session;
  return local::extract_video_frames(args, default_local_delivery_args(session, args.canvas, {"image"}),
                                     [&session](const std::string& id, const std::string& target) {
                                       // Holds `session` by reference, so the callback may run
                                       // only while `args` is alive.
                                       return download_owned_video(session, id, target);
                                     });
}

Result<CommandOutput> run_video_trim(const args::video::TrimArgs& args) {
  TRY(check_time_range(args.start, args.end));
  return run_media_tool(args.tool, "video.trim", {{"trimStart", args.start}, {"trimEnd", args.end}}, ".mp4",
                        &args.canvas);
}

Result<CommandOutput> run_video_frame_sample(const args::video::FrameArgs& args) {
  TRY(check_time_range(args.at_seconds, std::nullopt));
  if (args.tool.task_output.output) {
    // The extension keeps its dot and is lowered before the comparison: clip.JPG passes as .jpg,
    // while clip.png and a name without an extension are refused.
    const std::string extension = ascii_lower(args.tool.task_output.output->extension().string());
    if (extension != ".jpg" && extension != ".jpeg") {
      return Error("frame sampling returns JPEG; --output must end in .jpg or .jpeg");
    }
  }
  return run_media_tool(args.tool, "video.frame_sample", {{"atSeconds", args.at_seconds}}, ".jpg", nullptr);
}

}  // namespace tandrel::delivery
