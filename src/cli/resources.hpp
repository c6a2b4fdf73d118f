// The `resources` command family: upload a typed media file in chunks, or download the file group
// of a resource.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/option_groups.hpp"

namespace tandrel::cli::resources {

struct UploadArgs {
  SessionArgs session;
  std::filesystem::path file;
  std::string kind;  // --type: image, video, audio, model3d or file
  std::filesystem::path receipt;
  std::optional<std::string> mime_type;
  bool json = false;
  friend bool operator==(const UploadArgs&, const UploadArgs&) = default;
};

struct GroupArgs {
  JsonSessionArgs json_session;
  std::string resource_id;
  std::filesystem::path output_dir;
  friend bool operator==(const GroupArgs&, const GroupArgs&) = default;
};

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
