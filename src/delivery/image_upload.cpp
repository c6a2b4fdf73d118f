/*
 * Uploads an image, or reuses the resource of an earlier upload, and turns the resource JSON into
 * the command's output.
 */
#include "delivery/image_upload.hpp"

#include <nlohmann/json.hpp>

#include "delivery/references.hpp"
#include "platform/project_context.hpp"

namespace tandrel::delivery {

std::string uploaded_resource_id(const nlohmann::json& resource) {
  const auto id = resource.find("id");
  // The type test guards get, which throws on a value that is not text; {"id": 7} gives an empty
  // string.
  return id != resource.end() && id->is_string() ? id->get<std::string>() : std::string();
}

Result<CommandOutput> run_image_upload(const args::image::ImageUploadArgs& args) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.session));
  TRY_ASSIGN(nlohmann::json resource, upload_image_reusing(context.client, args.file));
  if (args.json) return json_output(std::move(resource));
  const std::string id = uploaded_resource_id(resource);
  const auto reused = resource.find("reused");
  // Only a JSON boolean true counts as reuse; an absent member reads as a new upload.
  if (reused != resource.end() && *reused == true) {
    return text_output("Image already uploaded. Reusing resource ID: " + id + "\n");
  }
  return text_output("Image uploaded. Resource ID: " + id + "\n");
}

}  // namespace tandrel::delivery
