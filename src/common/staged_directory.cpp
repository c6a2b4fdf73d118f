/*
 * Puts a finished directory under its final name by renaming, so the name goes from absent or old
 * to complete in single steps. A StagedDirectory is created beside the target, filled through
 * write_file, then opened up to the default mode and moved by commit or commit_replacing. Until
 * the move succeeds the temporary directory owns the files and removes them on an early return;
 * afterwards it is told to keep them. Replacing moves the old entry aside first and deletes it
 * last, so it can be renamed back.
 */
#include "common/staged_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <system_error>

#include "common/os_error.hpp"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

// A rename that never replaces what appeared at `to` meanwhile (EEXIST then); file systems
// without the flag get a check and a plain rename, which still refuses a directory with content.
int rename_no_replace(const fs::path& from, const fs::path& to, FileOps& ops) {
  if (ops.rename(AT_FDCWD, from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these three codes are taken to mean that the flag is unsupported; after others, EEXIST
  // included, errno is left for the caller to read.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  struct stat st {};
  // With lstat a dangling symbolic link counts as present too.
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ops.rename(AT_FDCWD, from.c_str(), to.c_str(), 0);
}

// A path ending in a slash has an empty filename, so the slashes go first: "a/out//" gives "out",
// while "/" gives an empty name.
std::string trimmed_name(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text).filename().string();
}

}  // namespace

Status replace_directory(const fs::path& staged, const fs::path& target, const ReplaceWords& words, FileOps& ops) {
  // The cause is copied into the ReplaceFailure, so it can still be returned when there are no
  // words or they give nullopt.
  auto failed = [&](ReplaceFailure::Step step, Error cause, const fs::path& backup) -> Error {
    std::optional<Error> worded;
    if (words) worded = words(ReplaceFailure{step, cause, staged, backup});
    return worded ? std::move(*worded) : std::move(cause);
  };
  const HeldBackSignals held;
  fs::path backup;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    std::string name = trimmed_name(target);
    if (name.empty() || name == "." || name == "..") name = "output";
    backup = target.parent_path() / TempName::of_kind("." + name + ".", ".bak").make();
    if (rename_no_replace(target, backup, ops) != 0) {
      return failed(ReplaceFailure::Step::move_aside, last_os_error(), backup);
    }
  }
  if (rename_no_replace(staged, target, ops) != 0) {
    // Taken before the rename back, which may overwrite errno.
    Error cause = last_os_error();
    if (!backup.empty()) (void)rename_no_replace(backup, target, ops);
    return failed(ReplaceFailure::Step::move_in, std::move(cause), backup);
  }
  if (!backup.empty()) {
    std::error_code ec;
    fs::remove_all(backup, ec);  // a symbolic link is removed itself, never what it points to
    if (ec && words) {
      if (std::optional<Error> worded =
              words(ReplaceFailure{ReplaceFailure::Step::remove_backup, os_error(ec.value()), staged, backup})) {
        return std::move(*worded);
      }
    }
  }
  return ok_status();
}

StagedDirectory::StagedDirectory(TemporaryDirectory staging, fs::path target)
    : staging_(std::move(staging)), target_(std::move(target)) {}

Result<StagedDirectory> StagedDirectory::create(const fs::path& target) {
  // Without the trimming, the parent of "a/out/" would be "a/out", and the staging directory would
  // go inside the target instead of beside it.
  std::string trimmed = target.string();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path path(trimmed);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return Error("output must name a directory: " + target.string());
  }
  fs::path tried;
  Result<TemporaryDirectory> staging =
      TemporaryDirectory::create(path.parent_path(), TempName::beside(name), 0700, &tried);
  if (!staging) {
    return Error("create temporary output directory " + tried.string() + ": " + staging.error().full());
  }
  return StagedDirectory(std::move(*staging), path);
}

Status StagedDirectory::write_file(std::string_view name, std::string_view text) {
  if (Status written = write_new_file(path() / name, text, Sync::no); !written) {
    return Error("write " + (target_ / name).string() + ": " + written.error().full());
  }
  return {};
}

Status StagedDirectory::write_file(std::string_view name, std::span<const uint8_t> bytes) {
  return write_file(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Status StagedDirectory::give_default_mode() {
  // umask tells the old mask only while setting a new one, so the old one is put back at once. A
  // mask of 022 gives mode 0755.
  const mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  if (::chmod(path().c_str(), 0777 & ~umask_bits) != 0) {
    return Error("set the mode of " + path().string() + ": " + last_os_error().full());
  }
  return ok_status();
}

Result<bool> StagedDirectory::commit() {
  // The mode is set before the rename, so the directory never appears under its final name with
  // the private 0700.
  TRY(give_default_mode());
  if (rename_no_replace(path(), target_, system_file_ops()) != 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    if (err == EEXIST) return false;
    return Error("move " + path().string() + " to " + target_.string() + ": " + os_error_text(err));
  }
  staging_.keep();
  return true;
}

Status StagedDirectory::commit_replacing(const ReplaceWords& words, FileOps& ops) {
  TRY(give_default_mode());
  TRY(replace_directory(path(), target_, words, ops));
  staging_.keep();
  return ok_status();
}

}  // namespace tandrel
