/*
 * Runs a state-writing operation with injected system-call failures and checks what is left on
 * disk. The overrides of FaultyFileOps sort a call into a kind and ask hit(), which counts it and
 * decides whether it fails; otherwise the call goes on to FileOps. A successful rename also
 * records the moved bytes in versions_, which check_whole later accepts as valid content.
 * expect_faults_leave_state_whole first makes a counting run, then fails each counted call in a
 * run of its own. The counters, the failed flag and the recorded versions are guarded by mu_.
 */
#include "support/fault_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tandrel::test {
namespace fs = std::filesystem;

namespace {

// hit() sets this errno and fault_cause_text() builds the expected message from it, so the two
// agree as long as both read this table.
int errno_for(FsCall call) {
  switch (call) {
    case FsCall::mkdir:
    case FsCall::create:
    case FsCall::write:
      return ENOSPC;
    case FsCall::open_lock:
    case FsCall::open_dir:
      return EACCES;
    case FsCall::flock:
      return ENOLCK;
    case FsCall::fsync:
    case FsCall::rename:
    case FsCall::sync_dir:
      return EIO;
  }
  return EIO;
}

bool is_directory_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// One spelling of a path for comparisons: absolute, without links in the directories.
fs::path normal(const fs::path& path) {
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists, so a file that is gone still gets
  // a usable key. rename() stores and versions() looks up under this form, so both must go through
  // it.
  fs::path out = fs::weakly_canonical(fs::absolute(path), ec);
  return ec ? fs::absolute(path).lexically_normal() : out;
}

fs::path path_at(int dir, const char* name) {
  if (name[0] == '/' || dir == AT_FDCWD) return normal(name);
  std::error_code ec;
  // On Linux the /proc link of a directory descriptor gives back its path, to which the relative
  // name is then joined.
  fs::path base = fs::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
  return normal(base / name);
}

// Calls openat and read directly, so reading for a check is neither counted nor failed. A file
// that cannot be opened gives nullopt and an empty one an empty string; check_whole relies on that
// difference.
std::optional<std::string> content_at(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string_view fs_call_name(FsCall call) {
  switch (call) {
    case FsCall::mkdir:
      return "mkdir";
    case FsCall::open_lock:
      return "open lock";
    case FsCall::flock:
      return "flock";
    case FsCall::create:
      return "create";
    case FsCall::write:
      return "write";
    case FsCall::fsync:
      return "fsync";
    case FsCall::rename:
      return "rename";
    case FsCall::open_dir:
      return "open directory";
    case FsCall::sync_dir:
      return "sync directory";
  }
  return "?";
}

std::string fault_cause_text(FsCall call) {
  if (call == FsCall::flock) return "cannot lock session for refresh: lock acquisition failed due to I/O error";
  const int err = errno_for(call);
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

FaultyFileOps::FaultyFileOps() = default;
FaultyFileOps::FaultyFileOps(FsCall call, int nth) : fail_(call), nth_(nth) {}

int FaultyFileOps::count(FsCall call) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

bool FaultyFileOps::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::set<std::string> FaultyFileOps::versions(const fs::path& path) const {
  std::lock_guard lock(mu_);
  auto it = versions_.find(normal(path));
  return it == versions_.end() ? std::set<std::string>{} : it->second;
}

bool FaultyFileOps::hit(FsCall call) {
  std::lock_guard lock(mu_);
  // The count goes up before the comparison, so calls are numbered from 1 and the default nth_ of
  // 0 does not match. With (write, 2) the first write compares 1 with 2 and passes, the second
  // fails with ENOSPC and the third passes again: the fault strikes once.
  if (++counts_[call] != nth_ || fail_ != call) return false;
  failed_ = true;
  errno = errno_for(call);
  return true;
}

int FaultyFileOps::open(int dir, const char* name, int flags, mode_t mode) {
  std::optional<FsCall> kind;
  // The name is tested first because a lock file may also be opened with O_CREAT and would then
  // count as create. An open that fits none of the three cases, such as a plain read, is not
  // counted.
  if (ends_with(name, ".lock")) {
    kind = FsCall::open_lock;
  } else if ((flags & O_DIRECTORY) != 0) {
    kind = FsCall::open_dir;
  } else if ((flags & O_CREAT) != 0) {
    kind = FsCall::create;
  }
  if (kind && hit(*kind)) return -1;
  return FileOps::open(dir, name, flags, mode);
}

ssize_t FaultyFileOps::write(int fd, const void* data, size_t size) {
  // Checking the descriptor first keeps writes to pipes, sockets and terminals out of the count.
  if (is_regular_fd(fd) && hit(FsCall::write)) {
    // Half of the bytes reach the file before the device fills up.
    (void)FileOps::write(fd, data, size / 2);
    // Set again because the partial write may have changed the errno from hit(). Of 5 bytes that
    // write passes on 2, of 1 byte none.
    errno = errno_for(FsCall::write);
    return -1;
  }
  return FileOps::write(fd, data, size);
}

int FaultyFileOps::fsync(int fd) {
  if (hit(is_directory_fd(fd) ? FsCall::sync_dir : FsCall::fsync)) return -1;
  return FileOps::fsync(fd);
}

int FaultyFileOps::rename(int dir, const char* from, const char* to, unsigned flags) {
  if (hit(FsCall::rename)) return -1;
  // Read before the move, since afterwards `from` no longer names the file; recorded only once the
  // rename has succeeded.
  std::optional<std::string> moved = content_at(dir, from);
  const int result = FileOps::rename(dir, from, to, flags);
  if (result == 0 && moved) {
    std::lock_guard lock(mu_);
    versions_[path_at(dir, to)].insert(std::move(*moved));
  }
  return result;
}

int FaultyFileOps::mkdir(int dir, const char* name, mode_t mode) {
  if (hit(FsCall::mkdir)) return -1;
  return FileOps::mkdir(dir, name, mode);
}

int FaultyFileOps::flock(int fd, int operation) {
  if (hit(FsCall::flock)) return -1;
  return FileOps::flock(fd, operation);
}

FileState FileState::of(const StateFile& file) { return FileState{file, content_at(AT_FDCWD, file.path.c_str())}; }

std::string check_whole(const FileState& before, const FaultyFileOps& ops) {
  const fs::path& path = before.file.path;
  const std::optional<std::string> now = content_at(AT_FDCWD, path.c_str());
  // Also covers a file that was missing before and still is. With no earlier bytes, as for files
  // found below a state directory, an existing file passes only as a renamed version.
  if (now == before.bytes) return {};
  if (!now) return before.file.may_be_removed ? std::string() : path.string() + " was removed";
  if (ops.versions(path).count(*now) != 0) return {};
  return path.string() + " holds neither its old content nor a whole new version: \"" + *now + "\"";
}

std::set<std::string> temporaries_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (ends_with(name, ".tmp")) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

namespace {

std::vector<StateFile> files_below(const fs::path& dir) {
  std::vector<StateFile> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file() && !ends_with(name, ".lock") && !ends_with(name, ".tmp")) {
      out.push_back({it->path()});
    }
  }
  return out;
}

}  // namespace

void expect_faults_leave_state_whole(const std::function<std::unique_ptr<FaultScene>()>& make) {
  std::map<FsCall, int> counts;
  {
    // The scene is built before the counter is installed, so its set-up is not counted; the fault
    // runs below keep the same order so that call numbers match.
    std::unique_ptr<FaultScene> scene = make();
    FaultyFileOps counting;
    Status ran = scene->run();
    ASSERT_TRUE(ran) << ran.error().full();
    for (FsCall call : kFsCalls) counts[call] = counting.count(call);
  }
  // Whatever is moved into place was synced first, and its directory after.
  EXPECT_GE(counts[FsCall::fsync], counts[FsCall::rename]);
  EXPECT_GE(counts[FsCall::sync_dir], counts[FsCall::rename]);
  for (FsCall call : kFsCalls) {
    for (int nth = 1; nth <= counts[call]; ++nth) {
      SCOPED_TRACE(std::string(fs_call_name(call)) + " #" + std::to_string(nth));
      std::unique_ptr<FaultScene> scene = make();
      std::vector<FileState> before;
      for (const auto& file : scene->state_files()) before.push_back(FileState::of(file));
      std::string text;
      {
        FaultyFileOps ops(call, nth);
        Status ran = scene->run();
        // Proves that the n-th call was reached again; without it, a run that made fewer calls
        // would be checked with no fault at all.
        ASSERT_TRUE(ops.failed());
        ASSERT_FALSE(ran) << "the operation succeeded";
        text = ran.error().full();
        for (const auto& state : before) EXPECT_EQ(check_whole(state, ops), "");
        for (const auto& dir : scene->state_dirs()) {
          for (const auto& file : files_below(dir)) EXPECT_EQ(check_whole(FileState{file, std::nullopt}, ops), "");
        }
      }
      for (const auto& state : before) {
        EXPECT_EQ(temporaries_in(state.file.path.parent_path()), std::set<std::string>{});
      }
      for (const auto& dir : scene->state_dirs()) EXPECT_EQ(temporaries_in(dir), std::set<std::string>{});
      scene->check_error(call, text);
    }
  }
}

}  // namespace tandrel::test
