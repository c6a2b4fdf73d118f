#include "common/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // RENAME_NOREPLACE
#include <utility>

#include "common/os_error.hpp"

namespace tandrel {

namespace {

constexpr int kTempFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

StagedFile::StagedFile(FileOps& ops, UniqueFd dir, std::string name, std::string temp)
    : ops_(&ops), dir_(std::move(dir)), name_(std::move(name)), temp_(std::move(temp)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : ops_(other.ops_),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      staged_(std::exchange(other.staged_, false)) {}

StagedFile::~StagedFile() {
  if (staged_) (void)ops_->unlink(dir_.valid() ? dir_.get() : AT_FDCWD, temp_.c_str());
}

Result<StagedFile> StagedFile::create(const std::filesystem::path& target, std::string_view temp_name, mode_t mode,
                                      FileOps& ops) {
  const std::filesystem::path parent = target.parent_path();
  std::string temp = parent.empty() ? std::string(temp_name) : (parent / temp_name).string();
  StagedFile file(ops, UniqueFd(), target.string(), std::move(temp));
  file.fd_.reset(ops.open(AT_FDCWD, file.temp_.c_str(), kTempFlags, mode));
  if (!file.fd_) return last_os_error();
  file.staged_ = true;
  return file;
}

Result<StagedFile> StagedFile::create_at(int dir, std::string_view name, std::string_view temp_name, mode_t mode,
                                         FileOps& ops) {
  UniqueFd own(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!own) return last_os_error();
  StagedFile file(ops, std::move(own), std::string(name), std::string(temp_name));
  file.fd_.reset(ops.open(file.dir_.get(), file.temp_.c_str(), kTempFlags, mode));
  if (!file.fd_) return last_os_error();
  file.staged_ = true;
  return file;
}

Status StagedFile::write(const void* data, std::size_t size) { return write_all(fd_.get(), data, size, *ops_); }

Status StagedFile::truncate() {
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return last_os_error();
  return ok_status();
}

Status StagedFile::set_mode(mode_t mode) {
  while (::fchmod(fd_.get(), mode) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return ok_status();
}

Result<bool> StagedFile::place(Commit how) {
  const int dir = dir_.valid() ? dir_.get() : AT_FDCWD;
  if (how != Commit::create_new) {
    if (ops_->rename(dir, temp_.c_str(), name_.c_str(), 0) != 0) return last_os_error();
    return true;
  }
  if (ops_->rename(dir, temp_.c_str(), name_.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_os_error();
  // File systems without a no-replace rename: a hard link is just as exclusive.
  if (::linkat(dir, temp_.c_str(), dir, name_.c_str(), 0) == 0) {
    (void)ops_->unlink(dir, temp_.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != ENOTSUP) return last_os_error();
  // Nor links: an exclusive create reserves the name, and the rename then replaces only that.
  UniqueFd reserved(ops_->open(dir, name_.c_str(), kTempFlags, 0600));
  if (!reserved) return errno == EEXIST ? Result<bool>(false) : Result<bool>(last_os_error());
  reserved.reset();
  if (ops_->rename(dir, temp_.c_str(), name_.c_str(), 0) != 0) {
    Error failed = last_os_error();
    (void)ops_->unlink(dir, name_.c_str());
    return failed;
  }
  return true;
}

Result<bool> StagedFile::commit(Commit how) {
  if (how == Commit::overwrite) {
    struct stat existing {};
    const int dir = dir_.valid() ? dir_.get() : AT_FDCWD;
    if (::fstatat(dir, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
      TRY(set_mode(existing.st_mode & 0777));
    }
  }
  if (ops_->fsync(fd_.get()) != 0) return last_os_error();
  if (ops_->close(fd_.release()) != 0) return last_os_error();
  TRY_ASSIGN(bool placed, place(how));
  if (!placed) return false;
  staged_ = false;
  if (dir_.valid()) {
    TRY(sync_directory(dir_.get(), *ops_));
    return true;
  }
  const std::filesystem::path parent = std::filesystem::path(name_).parent_path();
  UniqueFd dir(ops_->open(AT_FDCWD, parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir) return last_os_error();
  Status synced = sync_directory(dir.get(), *ops_);
  (void)ops_->close(dir.release());
  TRY(synced);
  return true;
}

}  // namespace tandrel
