// Advisory lock files that serialise read-modify-write cycles on a shared state file between
// processes. The lock of X is an exclusive flock on "X.lock" (created on first use, mode 0600,
// never removed, always empty).
//
//   TRY_ASSIGN(LockGuard guard, lock_file_for_update(session_path));
//   ... read the file, change it, write it with replace_file_atomic / write_json_atomic ...
//   // the guard's destructor (or guard.release()) releases the lock
//
// Never ask for a lock whose guard this process already holds: the second request waits on the
// first and fails after 40 s.
#pragma once

#include <filesystem>
#include <utility>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace tandrel::platform {

// Holds the lock while the lock file is open.
class LockGuard {
 public:
  explicit LockGuard(UniqueFd fd) : fd_(std::move(fd)) {}

  // Closes the lock file, which releases the lock. Safe to call twice.
  void release() { fd_.reset(); }
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// Takes the lock of `path` (which need not exist): creates the parent directory (mode 0700),
// opens `path` + ".lock", and tries a non-blocking exclusive flock at once and then every 100 ms.
// After 40 whole seconds of refusals it fails with "cannot lock session for refresh: lock
// acquisition failed because the operation would block".
Result<LockGuard> lock_file_for_update(const std::filesystem::path& path);
Result<LockGuard> lock_file_for_update(const std::filesystem::path& path, const Clock& clock, Sleeper& sleeper);

// An exclusive lock of the directory itself, taken at once or not at all: a guard that holds
// nothing when another process has it. It stays with the directory when the directory is renamed.
Result<LockGuard> try_lock_directory(const std::filesystem::path& directory);

// The lock file that belongs to `path`.
std::filesystem::path lock_path_for(const std::filesystem::path& path);

}  // namespace tandrel::platform
