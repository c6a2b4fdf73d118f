/*
 * Opens output directories and wraps a staged file so that its errors speak of the path the user
 * asked for. A download is created, written, possibly truncated and written again, then committed
 * under its final name.
 */
#include "delivery/download_staging.hpp"

namespace tandrel::delivery {

namespace fs = std::filesystem;

Result<UniqueFd> open_output_directory(const fs::path& dir) {
  // An empty path is shown as "." so that the message still names a directory.
  return open_directory(dir).context("open directory " + (dir.empty() ? std::string(".") : dir.string()));
}

Result<UniqueFd> open_output_directory_at(int parent, const std::string& name, const fs::path& shown) {
  return open_directory_at(parent, name.c_str()).context("open directory " + shown.string());
}

Result<StagedDownload> StagedDownload::create(int dir_fd, const std::string& name, fs::path target) {
  // Messages name the target the user gave, not the hidden file the bytes stream into.
  TRY_ASSIGN(
      StagedFile file,
      StagedFile::create_at(dir_fd, name, TempName::of_kind(".delivery-", ".tmp")).context("write " + target.string()));
  // Built before the move below, which takes both the file and the target it reads from.
  fs::path temp_shown = target.parent_path() / file.temp_name();
  return StagedDownload(std::move(file), std::move(target), std::move(temp_shown));
}

Status StagedDownload::write(std::string_view bytes) {
  return file_.write(bytes).with_context([&] { return "write " + target_.string(); });
}

Status StagedDownload::truncate() { return file_.truncate().context("write " + target_.string()); }

Status StagedDownload::commit(bool replace) {
  TRY_ASSIGN(bool placed,
             file_.commit(replace ? Commit::overwrite : Commit::create_new).context("write " + target_.string()));
  // An unplaced file is not an I/O error: the target name was already taken and replace was not
  // given.
  if (!placed) return Error("output file already exists: " + target_.string() + " (use --overwrite)");
  return ok_status();
}

}  // namespace tandrel::delivery
