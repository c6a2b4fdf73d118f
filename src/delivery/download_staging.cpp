#include "delivery/download_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <utility>

#include "common/hash.hpp"
#include "common/os_error.hpp"

namespace tandrel::delivery {

namespace fs = std::filesystem;

Result<DirFd> DirFd::open(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error("open directory " + dir.string() + ": " + os_error_text(errno));
  return DirFd(fd);
}

Result<DirFd> DirFd::open_at(int parent, const std::string& name, const fs::path& shown) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error("open directory " + shown.string() + ": " + os_error_text(errno));
  return DirFd(fd);
}

DirFd& DirFd::operator=(DirFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StagedFile> StagedFile::create(int dir_fd, std::string name, fs::path target) {
  StagedFile file;
  file.name_ = std::move(name);
  file.target_ = std::move(target);
  file.temp_name_ = ".delivery-" + uuid_v4() + ".tmp";
  file.temp_shown_ = file.target_.parent_path() / file.temp_name_;
  file.dir_fd_ = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (file.dir_fd_ < 0) return Error("write " + file.target_.string() + ": " + os_error_text(errno));
  file.fd_ =
      ::openat(file.dir_fd_, file.temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file.fd_ < 0) {
    return Error("create temporary file " + file.temp_shown_.string() + ": " + os_error_text(errno));
  }
  return file;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      temp_name_(std::move(other.temp_name_)),
      target_(std::move(other.target_)),
      temp_shown_(std::move(other.temp_shown_)),
      committed_(std::exchange(other.committed_, true)) {}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) {
    if (!committed_) (void)::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    ::close(dir_fd_);
  }
}

Status StagedFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write " + target_.string() + ": " + os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

Status StagedFile::truncate() {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    return Error("write " + target_.string() + ": " + os_error_text(errno));
  }
  return ok_status();
}

Status StagedFile::commit(bool replace) {
  const std::string shown = target_.string();
  if (::fsync(fd_) != 0) return Error("write " + shown + ": " + os_error_text(errno));
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Error("write " + shown + ": " + os_error_text(errno));
  const std::string exists = "output file already exists: " + shown + " (use --overwrite)";
  if (replace) {
    if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
      return Error("write " + shown + ": " + os_error_text(errno));
    }
  } else if (::renameat2(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Error(exists);
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return Error("write " + shown + ": " + os_error_text(errno));
    }
    // File systems without a no-replace rename: a hard link is just as exclusive.
    if (::linkat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str(), 0) != 0) {
      if (errno == EEXIST) return Error(exists);
      return Error("write " + shown + ": " + os_error_text(errno));
    }
    (void)::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  committed_ = true;
  // The new name survives a crash only once its directory is synced; a failure here is harmless.
  (void)::fsync(dir_fd_);
  return ok_status();
}

}  // namespace tandrel::delivery
