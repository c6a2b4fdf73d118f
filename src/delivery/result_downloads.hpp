// Result URLs of finished tasks and jobs, and the downloads of result files from the CDN. The CDN
// is reached with a client of its own: plain GET, no API headers and no token, a 120-second
// time-out, at most 10 redirects and never from https down to http. Bytes stream into a hidden
// temporary file beside the target, are synced and only then renamed into place, so a failed or
// refused download never leaves a partial file under the final name.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
namespace tandrel::delivery {

struct GenerationTask;

inline constexpr std::chrono::milliseconds kDownloadTimeout{120'000};
inline constexpr long kMaxDownloadRedirects = 10;
// Bodies are received and written in blocks of up to this size.
inline constexpr std::size_t kDownloadBlock = 1u << 20;

// The URL of one result entry: the entry itself when it is a string, else the first of `url`,
// `cdnUrl` and `downloadUrl` present as a string; nothing when that text is blank.
std::optional<std::string> result_entry_url(const nlohmann::json& entry);

// The cdnUrl of each `resultResources` element when that array is non-empty, else the URLs of
// `result.urls`.
std::vector<std::string> result_urls(const GenerationTask& task);
std::vector<std::string> result_urls(const nlohmann::json& task);
std::optional<std::string> first_result_url(const nlohmann::json& task);

// (URL, resource ID) of each result resource with a URL; else the result_urls without IDs.
std::vector<std::pair<std::string, std::optional<std::string>>> list_result_downloads(const GenerationTask& task);
std::vector<std::pair<std::string, std::optional<std::string>>> list_result_downloads(const nlohmann::json& task);

// Whole seconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t unix_time_secs();

// Creates every missing directory above `path` ("create output directory {parent}" on failure).
Status create_parent_dir(const std::filesystem::path& path);

// "404 Not Found": the numeric status and its standard reason phrase.
std::string http_status_text(long status);

enum class Overwrite { no, yes };

// Whether a download hashes what it writes: only where a digest is checked or recorded, since
// hashing costs more than receiving and writing the bytes.
enum class Digest { none, sha256 };

// What one download wrote.
struct DownloadedFile {
  std::filesystem::path path;
  std::string sha256;  // lower-case hex of the bytes written; empty with Digest::none
  std::uint64_t size = 0;
  std::string content_type;  // as the CDN sent it (may be empty)
};

struct DownloadRequest {
  std::string url;
  std::filesystem::path target;
  std::string word;  // "result", "file-group", ...: names the download in its status message
  Overwrite overwrite = Overwrite::no;
  // When set, the bytes must have this SHA-256 (compared without case) or nothing is kept.
  std::optional<std::string> expected_sha256;
};

// A checksum failure of download_to_file: nothing was kept under the target.
inline constexpr std::string_view kChecksumMismatch = "downloaded bytes do not match the expected SHA-256";

// Downloads `url` into `target` through a temporary file beside it. The parent directory must
// exist. Without overwrite an existing target is never replaced (also one that appeared during
// the download). A send failure has the context "download output"; a non-2xx status fails with
// "download {word} returned HTTP status {status}".
Result<DownloadedFile> download_to_file(const DownloadRequest& request);

// The default output name rule: `output` when given, else "output/{word}-{seconds}.{ext}" with a
// "-2", "-3", ... suffix while that name is taken. Checks "output file already exists: {path}
// (use --overwrite)", creates the parents and downloads. Returns the path written.
Result<std::filesystem::path> download_output(std::string_view url, const std::optional<std::filesystem::path>& output,
                                              bool overwrite, std::string_view word,
                                              std::string_view default_extension);

// "output/animation-{seconds}", with a "-2", "-3", ... suffix while that name is taken.
std::filesystem::path default_animation_directory();

// Downloads animation frames into a new directory "frame-0001.png", ... (from a temporary
// directory beside it, renamed into place; an old directory is replaced only with overwrite and
// is moved aside first, removed after the new one is in place). Returns the directory.
Result<std::filesystem::path> download_animation_frames(const std::vector<std::string>& urls,
                                                        const std::optional<std::filesystem::path>& output,
                                                        bool overwrite);

}  // namespace tandrel::delivery
