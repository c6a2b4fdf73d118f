// File groups: a set of files that belong together (a model with its textures, an animation with
// its frames), stored by the platform as a manifest of member paths each backed by an owned
// resource. This module reads a group through the API page by page, checks every member before
// anything is written, and downloads the members into a new directory with SHA-256 checks,
// recording file-group.json and download-receipt.json beside them.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/file_group_path.hpp"  // check_file_group_path, the portable member-path rule
#include "common/result.hpp"
#include "platform/transport.hpp"

namespace tandrel::delivery {

inline constexpr std::size_t kMaxFileGroupMembers = 4096;

// The merged pages of one file group.
struct FileGroup {
  nlohmann::json manifest;                          // the first page's, `files` holding every page's members
  std::map<std::string, nlohmann::json> resources;  // by `id`; a later page's entry wins
};

Result<FileGroup> fetch_file_group(const platform::ApiClient& client, std::string_view resource_id);

// Downloads every member into `directory`, which must not exist. Returns {resourceId, directory,
// files: the receipt entries}.
Result<nlohmann::json> download_file_group(const platform::ApiClient& client, std::string_view resource_id,
                                           const std::filesystem::path& directory);

// download-receipt.json: {resourceId, files}, replaced atomically.
Status write_download_receipt(const std::filesystem::path& path, std::string_view resource_id,
                              const nlohmann::json& entries);

}  // namespace tandrel::delivery
