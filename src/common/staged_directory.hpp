// A new output directory built under a private name beside its final path (same file system)
// and renamed into place once complete, so a failed or killed run never leaves a half-written
// directory under the user's name. Dropped uncommitted, the staging directory and its files are
// removed.
//
//   TRY_ASSIGN(StagedDirectory staged, StagedDirectory::create(output_dir));
//   TRY(staged.write_file("tile-001-001.png", png));
//   TRY_ASSIGN(bool placed, staged.commit());
//   if (!placed) return Error("output directory already exists; ...");
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tandrel {

class StagedDirectory {
 public:
  // Creates "." + name + "." + UUID + ".tmp" beside `target` with mode 0700 (it holds the user's
  // files until they are moved into place). The parent of `target` must exist; `target` must
  // name a directory of its own (trailing slashes are ignored; "", "." and ".." are refused).
  static Result<StagedDirectory> create(const std::filesystem::path& target);

  StagedDirectory(StagedDirectory&& other) noexcept;
  StagedDirectory& operator=(StagedDirectory&&) = delete;
  StagedDirectory(const StagedDirectory&) = delete;
  StagedDirectory& operator=(const StagedDirectory&) = delete;
  ~StagedDirectory();

  // Where the files go until the commit.
  const std::filesystem::path& path() const { return staging_; }

  // Creates the file `name` in the staging directory with the bytes (mode 0666 less the umask).
  // Errors name the file under the target path ("write TARGET/name: …").
  Status write_file(std::string_view name, std::span<const uint8_t> bytes);
  Status write_file(std::string_view name, std::string_view text);

  // Gives the directory the mode a plain mkdir would (0777 less the umask) and renames it to the
  // target. Never replaces anything that appeared at the target meanwhile: false then, and the
  // staging directory is removed as when dropped.
  Result<bool> commit();

  // Leaves the staging directory where it is, for a caller that moves it itself.
  void release() { staging_.clear(); }

 private:
  StagedDirectory(std::filesystem::path staging, std::filesystem::path target);
  std::filesystem::path staging_;  // empty once committed or released
  std::filesystem::path target_;
};

}  // namespace tandrel
