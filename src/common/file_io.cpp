/*
 * Wraps POSIX file calls so that failures come back as error values and descriptors are held by
 * UniqueFd. Opens and writes go through a replaceable FileOps table, while reads and stat calls go
 * straight to the system. Readers build up from open_for_reading through open_regular_file to the
 * whole-file functions, which share one read loop. write_new_file joins create, write, optional
 * sync and close, and removes its file if a later step fails.
 */
#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>  // renameat2

namespace tandrel {

int FileOps::open(int dir, const char* name, int flags, mode_t mode) { return ::openat(dir, name, flags, mode); }
ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(int dir, const char* from, const char* to, unsigned flags) {
  return ::renameat2(dir, from, dir, to, flags);
}
int FileOps::unlink(int dir, const char* name) { return ::unlinkat(dir, name, 0); }
int FileOps::mkdir(int dir, const char* name, mode_t mode) { return ::mkdirat(dir, name, mode); }
int FileOps::flock(int fd, int operation) { return ::flock(fd, operation); }

FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

namespace {

// Null stands for the system's calls, so file_ops() works before anything has been installed.
std::atomic<FileOps*> current_ops{nullptr};

}  // namespace

FileOps& file_ops() {
  FileOps* ops = current_ops.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : system_file_ops();
}

// Remembers the table it replaces, so nested scopes work provided they end in reverse order. The
// pointer is not owned: `ops` must outlive the scope.
ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(current_ops.exchange(&ops, std::memory_order_acq_rel)) {}
ScopedFileOps::~ScopedFileOps() { current_ops.store(previous_, std::memory_order_release); }

namespace {

// O_CLOEXEC is set in the open itself, so a child started by another thread at the same moment
// cannot inherit the descriptor. Only EINTR is retried.
Result<UniqueFd> open_file_at(int dir, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = file_ops().open(dir, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return last_os_error();
  }
}

}  // namespace

Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_file_at(AT_FDCWD, path.c_str(), flags, mode);
}

Result<UniqueFd> open_directory(const std::filesystem::path& dir) {
  // An empty path, such as the parent_path() of a bare file name, means the working directory.
  return open_file(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
}

Result<UniqueFd> open_directory_at(int parent, const char* name) {
  return open_file_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

Result<UniqueFd> open_for_reading(const std::filesystem::path& path, FinalLink link) {
  const int nofollow = link == FinalLink::refuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer.
  TRY_ASSIGN(UniqueFd fd, open_file(path, O_RDONLY | O_NONBLOCK | nofollow));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // The flag is cleared once the file is open, so later reads wait for data instead of failing
  // with EAGAIN.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
  return fd;
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, FinalLink link) {
  TRY_ASSIGN(UniqueFd fd, open_for_reading(path, link));
  struct stat st {};
  // The type is taken from the open descriptor, not the path, so replacing the name after the open
  // cannot change what was checked.
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return Error(path.string() + " is not a regular file");
  return fd;
}

Result<std::size_t> read_some(int fd, void* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

Result<std::size_t> read_full(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    TRY_ASSIGN(std::size_t n, read_some(fd, bytes + done, size - done));
    // Zero bytes means the end of the file; the short count is a success, and the caller must
    // compare it with `size`.
    if (n == 0) break;
    done += n;
  }
  return done;
}

namespace {

template <class Buffer>
Status read_to_end_into(int fd, Buffer& out, std::size_t limit) {
  // A regular file says how much is coming; read it in one piece where it fits the limit.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The extra byte leaves room for the read that finds the end. For a 100-byte file and an empty
    // vector, 101 bytes are reserved: the first read gets 100, the second asks for 1 and gets 0,
    // with no reallocation. The reported size is only a hint, as the loop still runs to the real
    // end.
    if (size < limit) out.reserve(out.size() + static_cast<std::size_t>(size) + 1);
  }
  constexpr std::size_t kChunk = 64 * 1024;
  // Continues at exactly `limit` bytes, because only one more read can tell a file that fits from
  // one that is too large.
  while (out.size() <= limit) {
    const std::size_t at = out.size();
    const std::size_t want = out.capacity() > at ? out.capacity() - at : kChunk;
    out.resize(at + want);
    Result<std::size_t> n = read_some(fd, out.data() + at, want);
    // Trims the buffer to what really arrived, before the error check, so on failure `out` keeps
    // just the bytes read so far.
    out.resize(at + (n ? *n : 0));
    if (!n) return std::move(n).error();
    if (*n == 0) break;
  }
  return ok_status();
}

}  // namespace

Status read_to_end(int fd, std::string& out, std::size_t limit) { return read_to_end_into(fd, out, limit); }
Status read_to_end(int fd, std::vector<std::uint8_t>& out, std::size_t limit) {
  return read_to_end_into(fd, out, limit);
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes, FinalLink link) {
  TRY_ASSIGN(UniqueFd fd, open_regular_file(path, link));
  std::string text;
  TRY(read_to_end(fd.get(), text, max_bytes));
  // read_to_end reports success when it stops past the limit, so the size has to be checked here.
  if (text.size() > max_bytes) return os_error(EFBIG);
  return text;
}

Result<std::string> read_input_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    std::string_view too_large) {
  // Adds the path to file system errors only; the `too_large` message is returned as the caller
  // worded it.
  auto failed = [&](Error cause) { return std::move(cause).context("read " + path.string()); };
  Result<UniqueFd> fd = open_regular_file(path);
  if (!fd) return failed(std::move(fd).error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return failed(last_os_error());
  // Refuses by reported size before reading anything. Files that report 0, as many under /proc do,
  // go on to the check after reading.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return Error(std::string(too_large), ErrorKind::too_large);
  std::string text;
  if (Status read = read_to_end(fd->get(), text, max_bytes); !read) return failed(std::move(read).error());
  if (text.size() > max_bytes) return Error(std::string(too_large), ErrorKind::too_large);
  return text;
}

Status write_all(int fd, const void* data, std::size_t size, FileOps& ops) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ops.write(fd, bytes, size);
    // A short write is not an error: the pointer and the remaining size advance by `n`, and the
    // loop writes the rest.
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok_status();
}

Status sync_directory(int dir_fd, FileOps& ops) {
  if (ops.fsync(dir_fd) != 0 && errno != EINVAL) return last_os_error();
  return ok_status();
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, Sync sync, PathInError named) {
  auto failed = [&](std::string_view step, Error cause) -> Error {
    if (named == PathInError::no) return cause;
    return Error(std::string(step) + " " + path.string() + ": " + cause.full());
  };
  FileOps& ops = file_ops();
  // O_EXCL makes an existing name an error. That failure returns before the unlink below, so a
  // file that was already there is never removed.
  Result<UniqueFd> fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return failed("create", std::move(fd).error());
  Status written = write_all(fd->get(), bytes, ops);
  // Synced only if every byte was written, and before the close, since fsync needs the open
  // descriptor.
  if (written && sync == Sync::yes && ops.fsync(fd->get()) != 0) written = last_os_error();
  Status closed = fd->close();
  // A failed close also fails the write, as some file systems report write errors only then. An
  // earlier error is kept, being the first cause.
  if (written && !closed) written = std::move(closed);
  if (written) return written;
  (void)ops.unlink(AT_FDCWD, path.c_str());
  return failed("write", std::move(written).error());
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Every stat failure counts as absent, including a parent directory that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a final link, so a dangling link counts as present here but absent in
  // path_exists.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tandrel
