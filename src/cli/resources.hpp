// The `resources` command family: upload a typed media file in chunks, or download the file group
// of a resource.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "args/resources.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli::resources {

// The records this family fills.
using namespace tandrel::args::resources;

struct Upload {
  UploadArgs args;
  friend bool operator==(const Upload&, const Upload&) = default;
};
struct DownloadGroup {
  GroupArgs args;
  friend bool operator==(const DownloadGroup&, const DownloadGroup&) = default;
};

// One alternative per subcommand, in declaration order.
using ResourcesCommand = std::variant<Upload, DownloadGroup>;

// The `resources` node with everything below it.
extern const CommandSpec kCommand;

// Reads the chosen subcommand from the matches of `resources`.
ResourcesCommand read_command(const Matches& m);

}  // namespace tandrel::cli::resources
