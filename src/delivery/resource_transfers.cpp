/*
 * Runs the commands that upload a resource and download a file group. Each opens an API context
 * from the session arguments, hands the transfer to the delivery code, and turns the returned JSON
 * into JSON output or one line of text. An error at any step returns at once, so output is built
 * only after a finished transfer.
 */
#include "delivery/resource_transfers.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <system_error>

#include "delivery/file_group.hpp"
#include "delivery/image_upload.hpp"
#include "delivery/resource_commands.hpp"
#include "platform/project_context.hpp"

namespace tandrel::delivery {

Result<CommandOutput> run_resource_upload(const args::resources::UploadArgs& args) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.session));
  TRY_ASSIGN(nlohmann::json result,
             upload_resource_chunked(context.client, args.file, args.kind, args.receipt, args.mime_type));
  if (args.json) return json_output(std::move(result));
  return text_output("Resource: " + uploaded_resource_id(result) + "\n");
}

Result<CommandOutput> run_file_group_download(const args::resources::GroupArgs& args) {
  std::error_code ec;
  // `ec` needs no check of its own: a path that cannot be examined gets a type other than
  // not_found and is refused like an existing one.
  if (std::filesystem::symlink_status(args.output_dir, ec).type() != std::filesystem::file_type::not_found) {
    return Error("output directory exists; choose a new directory");
  }
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args.json_session.session));
  TRY_ASSIGN(nlohmann::json result, download_file_group(context.client, args.resource_id, args.output_dir));
  if (args.json_session.json) return json_output(std::move(result));
  return text_output("Downloaded file group to " + args.output_dir.string() + "\n");
}

}  // namespace tandrel::delivery
