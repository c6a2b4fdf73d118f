// The one output-file writer: the bytes go to a temporary file beside the target, created new
// without following a link, and commit() syncs it and moves it into place, so the target holds
// its old content or all of the new, never a part. Dropped uncommitted, the temporary file is
// removed. Files that must exist before they are complete (an upload receipt reserving its name)
// use write_new_file or open_file with O_EXCL instead. The temporary file follows the rule of
// common/temporary.hpp: registered, locked while its writer lives, and abandoned ones of its kind
// removed when another is made in the same directory.
//
//   TRY_ASSIGN(StagedFile file, StagedFile::create(target, TempName::beside(name)));
//   TRY(file.write(bytes));
//   TRY_ASSIGN(bool placed, file.commit(Commit::create_new));
//   if (!placed) return Error("output already exists: ...");
//
// Errors are the bare operating-system text; callers add their context.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "common/result.hpp"
#include "common/temporary.hpp"
#include "common/unique_fd.hpp"

namespace tandrel {

enum class Commit {
  // The target must not exist: something that appeared there since the file was staged is kept,
  // and commit() answers false.
  create_new,
  // Renamed over whatever file is at the target; the file keeps the mode it was created with
  // (state files stay private whatever the old one allowed).
  replace,
  // Renamed over an output the user asked to overwrite: a regular file there passes its
  // permission bits on, as truncating it in place would, so overwriting never widens or
  // narrows who may read it.
  overwrite,
};

class StagedFile {
 public:
  // A temporary file named by `temp_name` in the directory of `target` (the working directory
  // for a bare name), created with `mode` before the umask.
  static Result<StagedFile> create(const std::filesystem::path& target, const TempName& temp_name, mode_t mode = 0666,
                                   FileOps& ops = file_ops());
  // The same inside an open directory: `name` and the temporary name are single components there.
  static Result<StagedFile> create_at(int dir, std::string_view name, const TempName& temp_name, mode_t mode = 0666,
                                      FileOps& ops = file_ops());

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  Status write(const void* data, std::size_t size);
  Status write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }
  Status write(std::span<const std::uint8_t> bytes) { return write(bytes.data(), bytes.size()); }
  // Discards what was written so far.
  Status truncate();
  // The permission bits the file will have in place (fchmod, not limited by the umask).
  Status set_mode(mode_t mode);
  int fd() const { return fd_.get(); }
  // The temporary file's name (a path for a path target).
  const std::string& temp_name() const { return temp_; }

  // Syncs and closes the file, moves it to the target and syncs the directory, so the new name
  // survives a crash. With Commit::create_new, false when the target exists (nothing is moved).
  Result<bool> commit(Commit how);

 private:
  StagedFile(FileOps& ops, UniqueFd dir, std::string name);
  // Makes the temporary file under a fresh name of `temp_name` until it holds its lock.
  Status open_temporary(const TempName& temp_name, mode_t mode);
  Result<bool> place(Commit how);

  FileOps* ops_;
  UniqueFd dir_;      // the directory the names are in; not open for a path target
  std::string name_;  // the target: a name in dir_, else a path
  std::string temp_;  // the temporary file, likewise
  UniqueFd fd_;
  UniqueFd lock_;  // shares fd_'s lock, held until the file is moved or removed
  RegisteredTemporary registered_;
  bool staged_ = false;  // the temporary file exists and is ours to remove
};

}  // namespace tandrel
