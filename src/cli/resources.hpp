// The `resources` command family: upload a typed media file in chunks, or download the file group
// of a resource.
#pragma once

#include <variant>

#include "args/resources.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::resources {

// The records this family fills.
using namespace tandrel::args::resources;

using Upload = Subcommand<struct ResourcesUploadTag, UploadArgs>;
using DownloadGroup = Subcommand<struct ResourcesDownloadGroupTag, GroupArgs>;

// One alternative per subcommand, in declaration order.
using ResourcesCommand = std::variant<Upload, DownloadGroup>;

// The `resources` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `resources`.
ResourcesCommand read_command(const Matches& m);

}  // namespace tandrel::cli::resources
