#include "common/staged_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>  // renameat2

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/os_error.hpp"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // a symbolic link is removed itself, never what it points to
}

}  // namespace

StagedDirectory::StagedDirectory(fs::path staging, fs::path target)
    : staging_(std::move(staging)), target_(std::move(target)) {}

StagedDirectory::StagedDirectory(StagedDirectory&& other) noexcept
    : staging_(std::move(other.staging_)), target_(std::move(other.target_)) {
  other.staging_.clear();
}

StagedDirectory::~StagedDirectory() {
  if (!staging_.empty()) remove_tree_quietly(staging_);
}

Result<StagedDirectory> StagedDirectory::create(const fs::path& target) {
  std::string trimmed = target.string();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path path(trimmed);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return Error("output must name a directory: " + target.string());
  }
  const fs::path staging = path.parent_path() / ("." + name + "." + uuid_v4() + ".tmp");
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return Error("create temporary output directory " + staging.string() + ": " + last_os_error().full());
  }
  return StagedDirectory(staging, path);
}

Status StagedDirectory::write_file(std::string_view name, std::string_view text) {
  if (Status written = write_new_file(staging_ / name, text, Sync::no); !written) {
    return Error("write " + (target_ / name).string() + ": " + written.error().full());
  }
  return {};
}

Status StagedDirectory::write_file(std::string_view name, std::span<const uint8_t> bytes) {
  return write_file(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<bool> StagedDirectory::commit() {
  const mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  if (::chmod(staging_.c_str(), 0777 & ~umask_bits) != 0) {
    return Error("set the mode of " + staging_.string() + ": " + last_os_error().full());
  }
  if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST) return false;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
      return Error("move " + staging_.string() + " to " + target_.string() + ": " + os_error_text(err));
    }
    // File systems without a no-replace rename: plain rename still refuses a directory with
    // content, and the check before it covers the rest but for a short race.
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0) return false;
    if (::rename(staging_.c_str(), target_.c_str()) != 0) {
      return Error("move " + staging_.string() + " to " + target_.string() + ": " + last_os_error().full());
    }
  }
  staging_.clear();
  return true;
}

}  // namespace tandrel
