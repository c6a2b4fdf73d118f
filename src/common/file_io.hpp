// Plain file system calls as error values: one open, one read loop and one write-all loop (both
// retry interrupted and short transfers), directory handles and syncs, and the FileOps seam of
// the calls that write files, so tests can fail any one of them. Errors are the bare
// operating-system text; callers add their context ("save " + path, "read " + path).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace tandrel {

// The system calls that write files. `dir` is an open directory or AT_FDCWD, and names are
// resolved against it as the *at calls do.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(int dir, const char* name, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  // renameat2 inside one directory; `flags` is 0 or RENAME_NOREPLACE.
  virtual int rename(int dir, const char* from, const char* to, unsigned flags);
  virtual int unlink(int dir, const char* name);
  virtual int mkdir(int dir, const char* name, mode_t mode);
  virtual int flock(int fd, int operation);
};

// The system calls themselves.
FileOps& system_file_ops();
// The calls every writer makes unless it is handed others: the system's, or those a test has put
// in place with ScopedFileOps, so that one failing call can be chosen anywhere below a command.
FileOps& file_ops();

// Makes `ops` the process's file_ops() while it lives.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

// open(2) with O_CLOEXEC added, retried when interrupted; through file_ops().
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);
// A directory handle for the *at calls and for syncing; open_directory_at does not follow a link
// in `name`.
Result<UniqueFd> open_directory(const std::filesystem::path& dir);
Result<UniqueFd> open_directory_at(int parent, const char* name);

enum class FinalLink { follow, refuse };

// Opens an existing file for reading without blocking in open(): a FIFO in place of an input
// would stall it for ever. The descriptor reads blocking as usual; the caller checks the type.
Result<UniqueFd> open_for_reading(const std::filesystem::path& path, FinalLink link = FinalLink::follow);
// The same for a file that must be regular: anything else is refused with "{path} is not a
// regular file". State files pass FinalLink::refuse, so a symbolic link put in their place fails
// (ELOOP) instead of being followed.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, FinalLink link = FinalLink::follow);

// One read(2), retried when interrupted; 0 at the end of the file.
Result<std::size_t> read_some(int fd, void* out, std::size_t size);
// Reads until `size` bytes or the end of the file; fewer bytes only when the file ended.
Result<std::size_t> read_full(int fd, void* out, std::size_t size);
// Appends the rest of the file to `out`. With a limit it stops once `out` holds more than
// `limit` bytes, so the caller can tell a file that is too large without reading all of it.
Status read_to_end(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());
Status read_to_end(int fd, std::vector<std::uint8_t>& out, std::size_t limit = std::numeric_limits<std::size_t>::max());
// A whole regular file (opened as above); EFBIG when it holds more than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                              FinalLink link = FinalLink::follow);
// The same for a state file the program keeps: never through a symbolic link.
inline Result<std::string> read_state_file(const std::filesystem::path& path) {
  return read_file(path, std::numeric_limits<std::size_t>::max(), FinalLink::refuse);
}

// A file the user named (a plan): at most `max_bytes`, judged by its size before reading and
// again while reading, so a file that grows meanwhile fails too with the message `too_large` (of
// kind too_large). Failures
// of the file system name the path: "read {path}: {os error}".
Result<std::string> read_input_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    std::string_view too_large);

// Writes every byte, retrying interrupted and short writes.
Status write_all(int fd, const void* data, std::size_t size, FileOps& ops = file_ops());
inline Status write_all(int fd, std::string_view bytes, FileOps& ops = file_ops()) {
  return write_all(fd, bytes.data(), bytes.size(), ops);
}
inline Status write_all(int fd, std::span<const std::uint8_t> bytes, FileOps& ops = file_ops()) {
  return write_all(fd, bytes.data(), bytes.size(), ops);
}

// Makes renames in the directory durable. File systems that cannot sync a directory (EINVAL)
// count as synced.
Status sync_directory(int dir_fd, FileOps& ops = file_ops());

enum class Sync { no, yes };
enum class PathInError { no, yes };

// Creates `path` new (0666 before the umask), writes the bytes, syncs them with Sync::yes and
// closes the file; after a failure the file is removed again, so it is complete or not there.
// Every call goes through file_ops(). Errors are the bare operating-system text, or with
// PathInError::yes "create {path}: …" when the file cannot be made and "write {path}: …" after.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, Sync sync,
                      PathInError named = PathInError::no);
inline Status write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, Sync sync,
                             PathInError named = PathInError::no) {
  return write_new_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), sync, named);
}

// Whether `path` names something, following symbolic links (a dangling link counts as absent):
// what a user means by "exists".
bool path_exists(const std::filesystem::path& path);
// Whether the name itself is taken, a symbolic link counting whatever it points to: what a
// create or a rename that must not replace anything meets.
bool entry_exists(const std::filesystem::path& path);

}  // namespace tandrel
