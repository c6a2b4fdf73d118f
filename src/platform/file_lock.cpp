#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "platform/atomic_file.hpp"

namespace tandrel::platform {

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void LockGuard::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::filesystem::path lock_path_for(const std::filesystem::path& path) {
  std::filesystem::path lock = path;
  lock += ".lock";
  return lock;
}

Result<LockGuard> lock_file_for_update(const std::filesystem::path& path) {
  return lock_file_for_update(path, system_clock(), system_sleeper());
}

Result<LockGuard> lock_file_for_update(const std::filesystem::path& path, const Clock& clock, Sleeper& sleeper) {
  TRY(create_state_dirs(path.parent_path()));
  // 0600: another local user able to open the lock file could hold it and stall every refresh.
  int fd = ::open(lock_path_for(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return last_os_error();
  LockGuard guard(fd);
  const SteadyTime start = clock.now();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return guard;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return Error("cannot lock session for refresh: lock acquisition failed due to I/O error");
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
    if (elapsed.count() >= 40) {
      return Error("cannot lock session for refresh: lock acquisition failed because the operation would block");
    }
    sleeper.sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tandrel::platform
