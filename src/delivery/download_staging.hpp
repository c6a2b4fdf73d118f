// The pieces every result download is written with: an open directory, and a staged file: a
// hidden temporary file created new beside its target, synced and renamed into place on commit,
// removed when it is dropped uncommitted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/staged_file.hpp"
#include "common/unique_fd.hpp"
#include "delivery/result_downloads.hpp"

namespace tandrel::delivery {

// An open directory for the *at calls; failures read "open directory {shown}: {os error}".
// open_output_directory_at does not follow a symbolic link.
Result<UniqueFd> open_output_directory(const std::filesystem::path& dir);
Result<UniqueFd> open_output_directory_at(int parent, const std::string& name, const std::filesystem::path& shown);

// A download staged as ".delivery-{uuid}.tmp" beside its target; messages name the target.
class StagedDownload {
 public:
  // The temporary file in `dir_fd`; `target` is the final path as messages show it and `name`
  // its last component inside `dir_fd`.
  static Result<StagedDownload> create(int dir_fd, const std::string& name, std::filesystem::path target);

  Status write(std::string_view bytes);
  // Discards what was written so far (a re-encoded image replaces the downloaded bytes).
  Status truncate();
  const std::filesystem::path& temp_path() const { return temp_shown_; }
  const std::filesystem::path& target() const { return target_; }
  // Syncs the file and renames it to `name`: replacing an existing file only with `replace`,
  // else failing with "output file already exists: {target} (use --overwrite)".
  Status commit(bool replace);

 private:
  StagedDownload(StagedFile file, std::filesystem::path target, std::filesystem::path temp_shown)
      : file_(std::move(file)), target_(std::move(target)), temp_shown_(std::move(temp_shown)) {}

  StagedFile file_;
  std::filesystem::path target_;
  std::filesystem::path temp_shown_;
};

// Streams `url` into `staged` (not committed), hashing the bytes with Digest::sha256; a send
// failure has the context "download output", a non-2xx status fails with "download {word}
// returned HTTP status {status}".
Result<DownloadedFile> fetch_into(StagedDownload& staged, const std::string& url, const std::string& word,
                                  Digest digest);

// download_to_file below an open directory: `name` is one path component inside `dir_fd`.
Result<DownloadedFile> download_to_file_at(int dir_fd, const std::string& name, const DownloadRequest& request);

}  // namespace tandrel::delivery
