// Owned delivery: the results of a finished task or media job go from their CDN URLs into local
// files: one result into the output file (or a default name), several results or a file group
// into a new results directory whose manifest.json records the state of every result. It never
// creates paid work again; its recovery messages point at reading the existing task or job.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "delivery/task_records.hpp"
#include "platform/transport.hpp"

namespace tandrel::delivery {

// Run before any quote, task or job request: an existing output is refused without overwrite,
// and an existing results directory for it always.
Status preflight_output(const std::optional<std::filesystem::path>& output, bool overwrite);

// out/cat.png -> out/cat.results; a path without extension is its own results directory.
std::filesystem::path results_dir_for(const std::filesystem::path& output);

// resourceId when a non-empty string, else id when a non-empty string.
std::optional<std::string> result_resource_id(const nlohmann::json& entry);

// The file extension of a MIME type ("bin" for anything unknown).
std::string extension_for_mime(std::string_view mime);

// "png", "webp" or "jpg" for the three still-image types the image tools return; nothing for any
// other type.
std::optional<std::string> still_image_extension(std::string_view mime);

enum class DirectoryMode { no, yes };

struct DownloadTarget {
  std::optional<std::filesystem::path> output;
  bool overwrite = false;
  DirectoryMode directory_mode = DirectoryMode::no;
  std::string name_prefix;  // "image", "animation", "result", "media"
};

enum class ResultKind { task, media_job };

// One result into `target`: suffix checked against the MIME type, image results re-encoded into
// the target's format where they differ.
Status download_owned_resource(const nlohmann::json& entry, const std::filesystem::path& target, bool overwrite);
Status download_owned_resource(const ResultResource& entry, const std::filesystem::path& target, bool overwrite);

// Where owned results went: the written file, or the results directory with the entries its
// manifest.json records (null for a single file).
struct OwnedResults {
  std::filesystem::path path;
  nlohmann::json files;
};

Result<OwnedResults> deliver_owned_results(const platform::ApiClient& client, const nlohmann::json& object,
                                           const DownloadTarget& target, ResultKind kind);
// The written file or results directory.
Result<std::filesystem::path> deliver_task_results(const platform::ApiClient& client, const nlohmann::json& task,
                                                   const DownloadTarget& target);
// With the prefix "media".
Result<std::filesystem::path> deliver_media_job_results(const platform::ApiClient& client, const nlohmann::json& job,
                                                        std::optional<std::filesystem::path> output, bool overwrite,
                                                        DirectoryMode directory_mode);

// manifest.json of a results directory ({id_member: id, files: entries}), replaced atomically.
Status write_results_manifest(const std::filesystem::path& path, std::string_view id_member, std::string_view id,
                              const nlohmann::json& entries);

}  // namespace tandrel::delivery
