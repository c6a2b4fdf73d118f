/*
 * Bytes are gathered in an exclusively created temporary file, and commit() makes them durable and
 * gives them the target name. open_temporary() sweeps, names, creates and locks; the writes
 * follow, then a single commit(), which closes fd_. Until the move succeeds, staged_ leaves
 * removal to the destructor, so errors and refused placements need no cleanup by the caller.
 */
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

StagedFile::StagedFile(FileOps& ops, UniqueFd dir, std::string name)
    : ops_(&ops), dir_(std::move(dir)), name_(std::move(name)) {}

// Clearing staged_ in the source keeps its destructor from unlinking the file that now belongs to
// the new object.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : ops_(other.ops_),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      lock_(std::move(other.lock_)),
      registered_(std::move(other.registered_)),
      staged_(std::exchange(other.staged_, false)) {}

StagedFile::~StagedFile() {
  // This body runs before the members are destroyed, so the name goes while it is still locked and
  // registered.
  if (staged_) (void)ops_->unlink(dir_.valid() ? dir_.get() : AT_FDCWD, temp_.c_str());
}

Status StagedFile::open_temporary(const TempName& temp_name, mode_t mode) {
  const int dir = dir_.valid() ? dir_.get() : AT_FDCWD;
  std::string parent;
  if (!dir_.valid()) parent = std::filesystem::path(name_).parent_path().string();
  remove_abandoned_temporaries(dir, parent, temp_name);
  for (;;) {
    const std::string made = temp_name.make();
    temp_ = parent.empty() ? made : (std::filesystem::path(parent) / made).string();
    // A fresh name is registered before it exists, so a signal never finds it made but unknown; a
    // name chosen whole may be another writer's until the exclusive create has made it ours.
    if (temp_name.generated()) registered_ = RegisteredTemporary(dir, temp_, RegisteredTemporary::Type::file);
    fd_.reset(ops_->open(dir, temp_.c_str(), kTempFlags, mode));
    if (!fd_) {
      Error failed = last_os_error();
      // Nothing was created, so the registration must not outlive this attempt; for a name chosen
      // whole it is still empty.
      registered_.forget();
      return failed;
    }
    if (!temp_name.generated()) registered_ = RegisteredTemporary(dir, temp_, RegisteredTemporary::Type::file);
    // The duplicate shares the open file description, and with it the flock, so the lock survives
    // commit() closing fd_.
    lock_.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    // Another run's sweep removed the name before it was locked: make another one.
    if (lock_ && !lock_new_temporary(lock_.get(), dir, temp_.c_str()) && temp_name.generated()) continue;
    staged_ = true;
    return ok_status();
  }
}

Result<StagedFile> StagedFile::create(const std::filesystem::path& target, const TempName& temp_name, mode_t mode,
                                      FileOps& ops) {
  StagedFile file(ops, UniqueFd(), target.string());
  TRY(file.open_temporary(temp_name, mode));
  return file;
}

Result<StagedFile> StagedFile::create_at(int dir, std::string_view name, const TempName& temp_name, mode_t mode,
                                         FileOps& ops) {
  // An own duplicate lets the caller close its descriptor while this object still resolves names
  // through it.
  UniqueFd own(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!own) return last_os_error();
  StagedFile file(ops, std::move(own), std::string(name));
  TRY(file.open_temporary(temp_name, mode));
  return file;
}

Status StagedFile::write(const void* data, std::size_t size) { return write_all(fd_.get(), data, size, *ops_); }

Status StagedFile::truncate() {
  // Without the seek, a write after 100 discarded bytes would start at offset 100 and leave a hole
  // of zeros before it.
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
  // These errors mean the flag is unsupported here; anything else is a real failure.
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
    // Read before the unlink below, which may change errno.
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
    // A missing target, a link or another non-regular file leaves the staged mode alone. The mask
    // keeps only permission bits: 04755 becomes 0755.
    if (::fstatat(dir, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
      TRY(set_mode(existing.st_mode & 0777));
    }
  }
  // The contents must reach the disk before the rename, or a crash could leave the new name on
  // incomplete data.
  if (ops_->fsync(fd_.get()) != 0) return last_os_error();
  if (ops_->close(fd_.release()) != 0) return last_os_error();
  TRY_ASSIGN(bool placed, place(how));
  // staged_ is still set, so the destructor removes the refused file.
  if (!placed) return false;
  // From here the temporary name is gone; a later error reports only that the directory was not
  // synced, with the target already in place.
  staged_ = false;
  registered_.forget();
  lock_.reset();
  if (dir_.valid()) {
    TRY(sync_directory(dir_.get(), *ops_));
    return true;
  }
  const std::filesystem::path parent = std::filesystem::path(name_).parent_path();
  UniqueFd dir(ops_->open(AT_FDCWD, parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir) return last_os_error();
  // Kept rather than returned at once, so the directory is closed on failure too.
  Status synced = sync_directory(dir.get(), *ops_);
  (void)ops_->close(dir.release());
  TRY(synced);
  return true;
}

}  // namespace tandrel
