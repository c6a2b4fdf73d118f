// The option records of the `resources` command family, as the parser fills them and the command
// bodies take them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "args/option_groups.hpp"

namespace tandrel::args::resources {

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

}  // namespace tandrel::args::resources
