/*
 * Turns parsed options into requests to the server's image tools. Background removal opens its own
 * API context and resolves a canvas target before it submits, while the two pixel jobs only check
 * their input, build a JSON body and leave the rest to the shared media-job flow. The batch
 * platform is a pair of callbacks over one shared context, so its target callback has to succeed
 * before its upload callback can work.
 */
#include "commands/image_tools.hpp"

#include <nlohmann/json.hpp>

#include <memory>

#include "common/ascii_text.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/media_commands.hpp"
#include "delivery/references.hpp"
#include "generation/image_commands.hpp"
#include "platform/project_context.hpp"

namespace tandrel::commands {

using json = nlohmann::json;

namespace {

// Both names go out in requests, one as a path segment and the other as the body's type, so
// changing either changes what the server is asked for.
constexpr std::string_view kPixelStandardize = "image.pixel_standardize";
constexpr std::string_view kPixelTargetProject = "image.pixel_target_project";

}  // namespace

Result<CommandOutput> run_remove_background(const args::image::ImageProcessingArgs& args) {
  // Refused before the canvas target is looked up, so a typo costs no request.
  TRY(generation::check_resource_tool_options(args.tool));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.tool.session));
  // A failed lookup returns here, before anything is submitted; an empty target is no failure and
  // is passed on.
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_image_tool_target(args.canvas, context, generation::kRemoveBackgroundTool));
  // Every run is a new submission: the command takes no key of its own.
  json body = {{"resourceId", ascii_trimmed(args.tool.resource_id)},
               {"idempotencyKey", delivery::new_idempotency_key()}};
  return generation::run_resource_tool(context, args.tool, generation::kRemoveBackgroundPath, std::move(body),
                                       "Remove-background", target);
}

Result<CommandOutput> run_pixel_standardize(const args::image::PixelStandardizeArgs& args) {
  json body = {{"resourceId", ascii_trimmed(args.tool.resource_id)}};
  // The job name is part of the path, giving /api/v1/tools/image.pixel_standardize/run, so the
  // body needs no type member.
  return delivery::run_media_job(args.tool, kPixelStandardize, std::move(body), ".png",
                                 "/api/v1/tools/" + std::string(kPixelStandardize) + "/run", delivery::JobMember::job,
                                 &args.canvas);
}

Result<CommandOutput> run_pixel_target_project(const args::image::PixelTargetArgs& args) {
  const std::string task_id = ascii_trimmed(args.generation_task_id);
  // Leaving the project id out is accepted, but one made only of blanks is refused.
  if (task_id.empty() || (args.canvas.project_id && ascii_trimmed(*args.canvas.project_id).empty())) {
    return Error("generation-task-id and optional project-id must not be blank");
  }
  if (args.tool.task_output.output) {
    const std::string extension = args.tool.task_output.output->extension().string();
    // The comparison ignores ASCII case: "out.PNG" passes, while "out" has an empty extension and
    // is refused.
    if (ascii_lower(extension) != ".png")
      return Error("pixel target projection returns PNG; --output must end in .png");
  }
  json body = {{"type", kPixelTargetProject},
               {"resourceId", ascii_trimmed(args.tool.resource_id)},
               {"params", {{"generationTaskId", task_id}}}};
  // Without a project the member is left out of the body, not sent as null.
  if (args.canvas.project_id) body["projectId"] = *args.canvas.project_id;
  return delivery::run_media_job(args.tool, kPixelTargetProject, std::move(body), ".png", "/api/v1/media-jobs",
                                 delivery::JobMember::data, &args.canvas);
}

Result<CommandOutput> run_relight_config(const args::SessionArgs& args) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args));
  return json_result(platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                "/api/v1/image-relighting/config", "relighting config"));
}

local::BatchPlatform remove_background_batch_platform(const args::image::BatchArgs& args) {
  // Held through a shared_ptr because both callbacks outlive this call and copies of them must see
  // the same context. The inner optional stays empty until resolve_tool_target fills it.
  auto context = std::make_shared<std::optional<platform::ApiContext>>();
  local::BatchPlatform batch;
  // `args` is captured by value, so the callback does not depend on the caller's record still
  // existing.
  batch.resolve_tool_target = [args, context]() -> Result<std::optional<std::string>> {
    TRY_ASSIGN(*context, platform::open_api_context(args.session));
    TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
               delivery::resolve_image_tool_target(args.canvas, **context, generation::kRemoveBackgroundTool));
    // Having no canvas target is a success with an empty value, which callers can tell apart from
    // an error.
    if (!target) return std::optional<std::string>{};
    return std::optional<std::string>(target->project_id);
  };
  batch.upload_image = [context](const std::string& path) -> Result<std::string> {
    // Guards the double dereference below, which would be undefined on an empty optional.
    if (!context->has_value()) return Error("the platform was not reached before the upload");
    TRY_ASSIGN(json resource, delivery::upload_image_reusing((*context)->client, path));
    const auto id = resource.find("id");
    return id != resource.end() && id->is_string() ? id->get<std::string>() : std::string();
  };
  return batch;
}

}  // namespace tandrel::commands
