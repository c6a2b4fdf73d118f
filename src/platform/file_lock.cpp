#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "platform/atomic_file.hpp"

namespace tandrel::platform {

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
  // A symbolic link in its place is refused, never followed: following a dangling one would
  // create its target wherever it points.
  TRY_ASSIGN(UniqueFd fd, open_file(lock_path_for(path), O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  const SteadyTime start = clock.now();
  for (;;) {
    if (file_ops().flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LockGuard(std::move(fd));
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

Result<LockGuard> try_lock_directory(const std::filesystem::path& directory) {
  TRY_ASSIGN(UniqueFd fd, open_directory(directory));
  for (;;) {
    if (file_ops().flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LockGuard(std::move(fd));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockGuard(UniqueFd());
    return last_os_error().context("lock " + directory.string());
  }
}

}  // namespace tandrel::platform
