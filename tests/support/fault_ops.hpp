// File-system faults for tests: a FileOps that counts, by kind, the calls that write state and
// fails one chosen call (the n-th of its kind) the way a full disk or a broken device does. It
// is the process's file_ops() while it lives, so every writer below a command meets it. It also
// keeps every version that a rename moved into place, so a test can tell a whole file from a
// partial one.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "common/result.hpp"

namespace tandrel::test {

enum class FsCall {
  mkdir,
  open_lock,  // the open of a lock file ("*.lock")
  flock,
  create,  // an open that creates a file (O_CREAT), the lock files aside
  write,   // to a regular file
  fsync,   // of a regular file
  rename,
  open_dir,  // a directory opened, to sync it or to create below it
  sync_dir,  // fsync of a directory
};
inline constexpr std::array kFsCalls = {FsCall::mkdir,  FsCall::open_lock, FsCall::flock,
                                        FsCall::create, FsCall::write,     FsCall::fsync,
                                        FsCall::rename, FsCall::open_dir,  FsCall::sync_dir};
std::string_view fs_call_name(FsCall call);

class FaultyFileOps : public FileOps {
 public:
  // Counts only.
  FaultyFileOps();
  // Fails the `nth` (from 1) call of kind `call`; a write lets half of its bytes through first.
  FaultyFileOps(FsCall call, int nth);
  FaultyFileOps(const FaultyFileOps&) = delete;
  FaultyFileOps& operator=(const FaultyFileOps&) = delete;

  int count(FsCall call) const;
  // The chosen call was reached and failed.
  bool failed() const;
  // Every content moved into place at `path` by a rename, in this process's view of the path.
  std::set<std::string> versions(const std::filesystem::path& path) const;

  int open(int dir, const char* name, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  int fsync(int fd) override;
  int rename(int dir, const char* from, const char* to, unsigned flags) override;
  int mkdir(int dir, const char* name, mode_t mode) override;
  int flock(int fd, int operation) override;

 private:
  // Counts the call; true when it is the one to fail (errno is then set).
  bool hit(FsCall call);

  mutable std::mutex mu_;
  std::optional<FsCall> fail_;
  int nth_ = 0;
  bool failed_ = false;
  std::map<FsCall, int> counts_;
  std::map<std::filesystem::path, std::set<std::string>> versions_;
  ScopedFileOps installed_{*this};
};

// A state file an operation may change; some operations remove one when they are done with it.
struct StateFile {
  std::filesystem::path path;
  bool may_be_removed = false;
};

// What a state file held, to compare with after a failed command.
struct FileState {
  StateFile file;
  std::optional<std::string> bytes;  // none: the file did not exist
  static FileState of(const StateFile& file);
};

// The file holds what it held before, or one whole version that `ops` saw renamed into place (or
// is gone, where that is allowed); returns a description of what is wrong, or an empty text.
std::string check_whole(const FileState& before, const FaultyFileOps& ops);

// Temporary files ("*.tmp") left in `dir` or below it (none when it does not exist).
std::set<std::string> temporaries_in(const std::filesystem::path& dir);

// One operation that writes state, set up afresh for every run.
class FaultScene {
 public:
  virtual ~FaultScene() = default;
  // The state files it may change; what each held is taken just before the run.
  virtual std::vector<StateFile> state_files() const { return {}; }
  // Directories that only the run writes into (receipts under names it makes up): every file
  // found below them afterwards, lock files aside, must be a whole version.
  virtual std::vector<std::filesystem::path> state_dirs() const { return {}; }
  virtual Status run() = 0;
  // After a failed run: the error names what failed and what to do (gtest expectations).
  virtual void check_error(FsCall call, const std::string& text) const = 0;
};

// The error a failing call of this kind ends with: the operating system's text for the errno
// it was failed with, or the lock's own message after a failed flock.
std::string fault_cause_text(FsCall call);

// Runs the operation once to count the calls it makes, then once for every counted call with that
// call failing. Each failing run must fail, leave every state file whole (check_whole) and no
// temporary file beside it or in the state directories, and pass the scene's error check.
void expect_faults_leave_state_whole(const std::function<std::unique_ptr<FaultScene>()>& make);

}  // namespace tandrel::test
