/*
 * Uploads a local image through the reusing upload call and prints either the returned resource as
 * JSON or a one-line message with its ID.
 */
#include "commands/image_upload.hpp"

#include <nlohmann/json.hpp>

#include "commands/api_session.hpp"
#include "delivery/references.hpp"
#include "output/public_output.hpp"

namespace tandrel::commands {

namespace {

Status upload_image(const cli::image::ImageUploadArgs& args) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(session_options(args.session)));
  TRY_ASSIGN(nlohmann::json resource, delivery::upload_image_reusing(context.client, args.file));
  // Printed before any member is picked out, so JSON output carries the whole resource.
  if (args.json) return print_json(resource);
  const auto id_it = resource.find("id");
  const std::string id = id_it != resource.end() && id_it->is_string() ? id_it->get<std::string>() : "";
  const auto reused = resource.find("reused");
  // Only a JSON boolean true counts as reused; a missing member, 1 or "true" gives the plain
  // upload message.
  if (reused != resource.end() && *reused == true) {
    return write_stdout("Image already uploaded. Reusing resource ID: " + id + "\n");
  }
  return write_stdout("Image uploaded. Resource ID: " + id + "\n");
}

}  // namespace

// An empty optional means the command was not handled; a failed upload comes back as a Status
// holding the error.
std::optional<Status> run_image_upload_command(const cli::image::ImageCommand& command) {
  if (const auto* upload = std::get_if<cli::image::Upload>(&command)) return upload_image(upload->args);
  return std::nullopt;
}

}  // namespace tandrel::commands
