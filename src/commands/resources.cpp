#include "commands/resources.hpp"

#include <filesystem>
#include <system_error>

#include "commands/dispatch.hpp"
#include "delivery/file_group.hpp"
#include "delivery/resource_commands.hpp"
#include "platform/project_context.hpp"

namespace tandrel::commands {

namespace {

namespace rs = cli::resources;

Result<CommandOutput> run(const rs::Upload& c) {
  const rs::UploadArgs& args = c.args;
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.session));
  TRY_ASSIGN(nlohmann::json result,
             delivery::upload_resource_chunked(context.client, args.file, args.kind, args.receipt, args.mime_type));
  if (args.json) return json_output(std::move(result));
  const std::string id =
      result.is_object() && result.contains("id") && result["id"].is_string() ? result["id"].get<std::string>() : "";
  return text_output("Resource: " + id + "\n");
}

Result<CommandOutput> run(const rs::DownloadGroup& c) {
  const rs::GroupArgs& args = c.args;
  // Refused before any session is opened: a download never merges into an existing directory.
  std::error_code ec;
  if (std::filesystem::symlink_status(args.output_dir, ec).type() != std::filesystem::file_type::not_found) {
    return Error("output directory exists; choose a new directory");
  }
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.json_session.session));
  TRY_ASSIGN(nlohmann::json result, delivery::download_file_group(context.client, args.resource_id, args.output_dir));
  if (args.json_session.json) return json_output(std::move(result));
  return text_output("Downloaded file group to " + args.output_dir.string() + "\n");
}

}  // namespace

Result<CommandOutput> run_resources_command(const cli::resources::ResourcesCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
