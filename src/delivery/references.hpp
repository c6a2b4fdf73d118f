// Reference images of generation commands: local files and platform resources in the order the
// user typed them. Files are checked and uploaded (an identical earlier upload is reused), every
// resource is waited for until it is usable, and each reference comes back with its URL and size.
// Also the client's view of a platform resource and the poll loop that waits for one.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "delivery/reference_input.hpp"
#include "platform/transport.hpp"

namespace tandrel::delivery {

// Uploads above this are refused before anything is read or sent.
inline constexpr std::uint64_t kMaxImageUploadBytes = 104857600;  // 100 MiB

struct ResourceRecord {
  std::string id;
  std::string type;
  std::string mime_type;
  std::string status;
  nlohmann::json metadata;  // null when absent
  std::string cdn_url;
  std::string url;
  std::string remote_url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

Result<ResourceRecord> decode_resource_record(const nlohmann::json& data);

// The first of cdnUrl, url and remoteUrl that is not blank, else "".
std::string resource_download_url(const ResourceRecord& record);

Status check_image_file(const std::filesystem::path& path);
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// The resource of an identical earlier upload (with `reused` true) or of a new upload, with
// `sha256` set to the file's hash either way.
Result<nlohmann::json> upload_image_reusing(const platform::ApiClient& client, const std::filesystem::path& path);

Result<ResourceRecord> wait_for_resource(const platform::ApiClient& client, std::string_view resource_id,
                                         std::chrono::milliseconds poll_interval, std::chrono::milliseconds timeout,
                                         const WaitSeams& seams = {});

// What resolve_references refuses without asking the platform, for a command to check before its
// first request: more references than `maximum`, and local files that are not image files within
// the upload limit (the content is recognised by its first bytes).
Status check_reference_inputs(std::span<const ReferenceInput> inputs, std::size_t maximum);

// One object per input, in input order: url, resourceId, kind "image", width and height (null
// when unknown). With `measure`, local files are measured and their sizes fill a record's gaps.
Result<std::vector<nlohmann::json>> resolve_references(const platform::ApiClient& client, std::size_t maximum,
                                                       bool measure, std::span<const ReferenceInput> inputs,
                                                       std::chrono::milliseconds poll_interval,
                                                       std::chrono::milliseconds timeout, const WaitSeams& seams = {});

// The references without their width and height members.
std::vector<nlohmann::json> strip_reference_dimensions(std::vector<nlohmann::json> references);

// The multipart file name of a path: its last component ("image" when it has none), invalid
// UTF-8 replaced, and every byte that could end or escape the header parameter made "_".
std::string multipart_file_name(const std::filesystem::path& path);

}  // namespace tandrel::delivery
