/*
 * Routes the upload and group download records to delivery functions, which take the whole
 * argument record and return the finished command output, so nothing is wrapped here.
 */
#include "commands/resources.hpp"

#include "commands/dispatch.hpp"
#include "delivery/resource_transfers.hpp"

namespace tandrel::commands {

namespace {

namespace rs = cli::resources;

Result<CommandOutput> run(const rs::Upload& c) { return delivery::run_resource_upload(c.args); }
Result<CommandOutput> run(const rs::DownloadGroup& c) { return delivery::run_file_group_download(c.args); }

}  // namespace

Result<CommandOutput> run_resources_command(const cli::resources::ResourcesCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
