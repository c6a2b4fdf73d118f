/*
 * Removes the background of one image by handing a small request body to the shared resource tool
 * run, and gives a batch the callbacks that resolve its canvas and upload its inputs. The two
 * batch callbacks share one API context, which the target lookup fills, so that lookup has to
 * succeed in opening it before the first upload.
 */
#include "generation/remove_background.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/ascii_text.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/image_upload.hpp"
#include "delivery/references.hpp"
#include "generation/resource_tool.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

using json = nlohmann::json;

Result<CommandOutput> run_remove_background(const args::image::ImageProcessingArgs& args) {
  // Refused before the canvas target is looked up, so a typo costs no request.
  TRY(check_resource_tool_options(args.tool));
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.tool.session));
  TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
             delivery::resolve_image_tool_target(args.canvas, context, kRemoveBackgroundTool));
  // Every run is a new submission: the command takes no key of its own.
  json body = {{"resourceId", ascii_trimmed(args.tool.resource_id)},
               {"idempotencyKey", delivery::new_idempotency_key()}};
  return run_resource_tool(context, args.tool, kRemoveBackgroundPath, std::move(body), "Remove-background", target);
}

local::BatchPlatform remove_background_batch_platform(const args::image::BatchArgs& args) {
  // Empty until resolve_tool_target assigns it. The shared_ptr lets both callbacks see the same
  // context and keeps it alive after this function has returned.
  auto context = std::make_shared<std::optional<platform::ApiContext>>();
  local::BatchPlatform batch;
  batch.resolve_tool_target = [args, context]() -> Result<std::optional<std::string>> {
    TRY_ASSIGN(*context, platform::open_api_context(args.session));
    TRY_ASSIGN(std::optional<delivery::CanvasTarget> target,
               delivery::resolve_image_tool_target(args.canvas, **context, kRemoveBackgroundTool));
    // Having no canvas to deliver into is a normal outcome, passed on as an empty optional and not
    // as an error.
    if (!target) return std::optional<std::string>{};
    return std::optional<std::string>(target->project_id);
  };
  batch.upload_image = [context](const std::string& path) -> Result<std::string> {
    // Guards the dereference below when the lookup has not run or could not open the context.
    if (!context->has_value()) return Error("the platform was not reached before the upload");
    TRY_ASSIGN(json resource, delivery::upload_image_reusing((*context)->client, path));
    return delivery::uploaded_resource_id(resource);
  };
  return batch;
}

}  // namespace tandrel::generation
