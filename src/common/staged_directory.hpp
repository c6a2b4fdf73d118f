// A new output directory built under a private name beside its final path (same file system)
// and renamed into place once complete, so a failed or killed run never leaves a half-written
// directory under the user's name. The staging directory is a temporary (common/temporary.hpp):
// dropped uncommitted, or at a signal, it is removed with its files, and a later run removes one
// a killed run left.
//
//   TRY_ASSIGN(StagedDirectory staged, StagedDirectory::create(output_dir));
//   TRY(staged.write_file("tile-001-001.png", png));
//   TRY_ASSIGN(bool placed, staged.commit());
//   if (!placed) return Error("output directory already exists; ...");
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "common/result.hpp"
#include "common/temporary.hpp"

namespace tandrel {

// A step of replace_directory that failed, for the caller's own words.
struct ReplaceFailure {
  enum class Step {
    move_aside,     // the existing directory could not be renamed to its backup
    move_in,        // the new directory could not be renamed to the target (the old one is back)
    remove_backup,  // the new directory is in place; the backup could not be removed
  };
  Step step;
  Error cause;
  std::filesystem::path staged;
  std::filesystem::path backup;
};
// The error to report for a failed step; nullopt reports the bare cause, except for
// remove_backup, where it means carrying on as if the removal had worked.
using ReplaceWords = std::function<std::optional<Error>(const ReplaceFailure&)>;

// Renames the directory `staged` to `target`, never over something that appeared there. A
// directory (or anything else) at `target` is renamed aside first, to "." + name + "." + UUID +
// ".bak" beside it, and removed only once the new one is in place; when the new one cannot be
// moved in, the old one is renamed back. The terminating signals wait until the renames are done,
// so a signal never leaves the old directory under its backup name. The renames go through `ops`.
Status replace_directory(const std::filesystem::path& staged, const std::filesystem::path& target,
                         const ReplaceWords& words, FileOps& ops = file_ops());

class StagedDirectory {
 public:
  // Creates "." + name + "." + UUID + ".tmp" beside `target` with mode 0700 (it holds the user's
  // files until they are moved into place). The parent of `target` must exist; `target` must
  // name a directory of its own (trailing slashes are ignored; "", "." and ".." are refused).
  static Result<StagedDirectory> create(const std::filesystem::path& target);

  StagedDirectory(StagedDirectory&& other) noexcept = default;
  StagedDirectory& operator=(StagedDirectory&&) = delete;
  StagedDirectory(const StagedDirectory&) = delete;
  StagedDirectory& operator=(const StagedDirectory&) = delete;
  ~StagedDirectory() = default;

  // Where the files go until the commit.
  const std::filesystem::path& path() const { return staging_.path(); }

  // Creates the file `name` in the staging directory with the bytes (mode 0666 less the umask).
  // Errors name the file under the target path ("write TARGET/name: …").
  Status write_file(std::string_view name, std::span<const uint8_t> bytes);
  Status write_file(std::string_view name, std::string_view text);

  // Gives the directory the mode a plain mkdir would (0777 less the umask) and renames it to the
  // target. Never replaces anything that appeared at the target meanwhile: false then, and the
  // staging directory is removed as when dropped.
  Result<bool> commit();
  // The same, replacing what is at the target as replace_directory does. After a failure the
  // staging directory is removed as when dropped.
  Status commit_replacing(const ReplaceWords& words, FileOps& ops = file_ops());

 private:
  StagedDirectory(TemporaryDirectory staging, std::filesystem::path target);
  Status give_default_mode();
  TemporaryDirectory staging_;  // its path is empty once committed
  std::filesystem::path target_;
};

}  // namespace tandrel
