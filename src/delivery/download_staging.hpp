// The pieces every result download is written with: an open directory, and a staged file: a
// hidden temporary file created new beside its target, synced and renamed into place on commit,
// removed when it is dropped uncommitted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "delivery/result_downloads.hpp"

namespace tandrel::delivery {

// An open directory (O_DIRECTORY), closed by its destructor.
class DirFd {
 public:
  static Result<DirFd> open(const std::filesystem::path& dir);
  // A directory below `parent`, not following a symbolic link.
  static Result<DirFd> open_at(int parent, const std::string& name, const std::filesystem::path& shown);
  DirFd(DirFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirFd& operator=(DirFd&& other) noexcept;
  ~DirFd();
  int get() const { return fd_; }

 private:
  explicit DirFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class StagedFile {
 public:
  // ".delivery-{uuid}.tmp" in `dir_fd`, created new without following links; `target` is the
  // final path as messages show it and `name` its last component inside `dir_fd`.
  static Result<StagedFile> create(int dir_fd, std::string name, std::filesystem::path target);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  Status write(std::string_view bytes);
  // Discards what was written so far (a re-encoded image replaces the downloaded bytes).
  Status truncate();
  const std::filesystem::path& temp_path() const { return temp_shown_; }
  // Syncs and closes the file, then renames it to `name`: replacing an existing file only with
  // `replace`, else failing with "output file already exists: {target} (use --overwrite)".
  Status commit(bool replace);

 private:
  StagedFile() = default;
  int dir_fd_ = -1;  // duplicated, owned
  int fd_ = -1;
  std::string name_;
  std::string temp_name_;
  std::filesystem::path target_;
  std::filesystem::path temp_shown_;
  bool committed_ = false;
};

// Streams `url` into `staged` (not committed); a send failure has the context "download output",
// a non-2xx status fails with "download {word} returned HTTP status {status}".
Result<DownloadedFile> fetch_into(StagedFile& staged, const std::string& url, const std::string& word);

// download_to_file below an open directory: `name` is one path component inside `dir_fd`.
Result<DownloadedFile> download_to_file_at(int dir_fd, const std::string& name, const DownloadRequest& request);

}  // namespace tandrel::delivery
