#include "commands/resources.hpp"

#include <filesystem>
#include <system_error>

#include "commands/api_session.hpp"
#include "commands/delivery_output.hpp"
#include "delivery/file_group.hpp"
#include "delivery/resource_commands.hpp"
#include "output/public_output.hpp"

namespace tandrel::commands {

namespace {

Status run_resource_upload(const cli::resources::UploadArgs& args) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(session_options(args.session)));
  TRY_ASSIGN(nlohmann::json result,
             delivery::upload_resource_chunked(context.client, args.file, args.kind, args.receipt, args.mime_type));
  if (args.json) return print_json(result);
  const std::string id =
      result.is_object() && result.contains("id") && result["id"].is_string() ? result["id"].get<std::string>() : "";
  return write_stdout("Resource: " + id + "\n");
}

Status download_group(const cli::resources::GroupArgs& args) {
  // Refused before any session is opened: a download never merges into an existing directory.
  std::error_code ec;
  if (std::filesystem::symlink_status(args.output_dir, ec).type() != std::filesystem::file_type::not_found) {
    return Error("output directory exists; choose a new directory");
  }
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(session_options(args.json_session.session)));
  TRY_ASSIGN(nlohmann::json result, delivery::download_file_group(context.client, args.resource_id, args.output_dir));
  if (args.json_session.json) return print_json(result);
  return write_stdout("Downloaded file group to " + args.output_dir.string() + "\n");
}

}  // namespace

Status run_resources_command(cli::resources::ResourcesCommand&& command, std::span<const std::string> raw_args) {
  (void)raw_args;
  if (auto* group = std::get_if<cli::resources::DownloadGroup>(&command)) return download_group(group->args);
  return run_resource_upload(std::get<cli::resources::Upload>(command).args);
}

}  // namespace tandrel::commands
