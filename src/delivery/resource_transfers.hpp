// `resources upload` and `resources download-group`: one local file sent as a platform resource
// by the chunked upload under its receipt, and a file-group resource fetched into a new directory.
#pragma once

#include "args/resources.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::delivery {

// The upload's result as JSON with --json, else its resource ID.
Result<CommandOutput> run_resource_upload(const args::resources::UploadArgs& args);

// Refuses an --output-dir that exists (even a dangling link) before any session is opened: a
// download never merges into an existing directory.
Result<CommandOutput> run_file_group_download(const args::resources::GroupArgs& args);

}  // namespace tandrel::delivery
