/*
 * Takes a local export from the user's file to a finished output directory. stage_local_model
 * turns a single GLB or FBX into an input directory with its file-group.json; convert_into_output
 * hands such a directory to the converter child, adds the licence notices and renames the result
 * into place. The work happens in a temporary directory beside the output, so the output path is
 * filled by one rename and an earlier failure leaves it untouched.
 */
#include "native_model/model_export.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ascii_text.hpp"
#include "common/child_process.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "native_model/converter_run.hpp"
#include "native_model/mod.hpp"

namespace tandrel::native_model {

namespace fs = std::filesystem;
using nlohmann::json;

// Generated from third_party_notices.txt.in at configure time (src/CMakeLists.txt).
extern const char kThirdPartyNotices[];
// The array is declared without a bound, so sizeof cannot give its length here.
extern const std::size_t kThirdPartyNoticesSize;

Result<TemporaryDirectory> create_export_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, and a relative one is resolved against the current directory.
  fs::path base = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  std::error_code ec;
  base = fs::absolute(base, ec);
  if (ec) return os_error(ec.value());
  return TemporaryDirectory::create(base, TempName::of_kind("tandrel-export-", ""), 0700);
}

std::string_view third_party_notices() { return {kThirdPartyNotices, kThirdPartyNoticesSize}; }

std::string path_text(const fs::path& path) { return escape_invalid_utf8(path.native()); }

namespace {

constexpr std::string_view kOutputAppeared = "output appeared during conversion; original files preserved";

Error not_regular_file(const fs::path& path) { return Error(path_text(path) + " is not a regular file"); }

// Copies the user's file into a new file, refusing anything but a regular file (a FIFO would
// block) and stopping once it grows past the size limit.
Status copy_local_model(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can refuse it.
  // That check uses the open descriptor, since the path may by now name another file than the one
  // stage_local_model examined.
  TRY_ASSIGN(UniqueFd in, open_file(from, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return not_regular_file(from);
  TRY_ASSIGN(UniqueFd out, open_file(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  std::vector<char> buffer(1 << 20);
  std::uint64_t copied = 0;
  while (true) {
    TRY_ASSIGN(std::size_t n, read_some(in.get(), buffer.data(), buffer.size()));
    if (n == 0) break;
    copied += n;
    // Tested before the write, so the copy never exceeds the limit; a file of exactly 268435456
    // bytes passes.
    if (copied > kLocalModelMaxBytes) return Error("local model must be between 1 byte and 256 MiB");
    TRY(write_all(out.get(), buffer.data(), n));
  }
  // Reached when the file was emptied after the caller's size check.
  if (copied == 0) return Error("local model must be between 1 byte and 256 MiB");
  return out.close();
}

}  // namespace

Status stage_local_model(const fs::path& file, const fs::path& input_dir) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // "Chair.GLB" gives "glb". An extension that is not UTF-8 becomes empty and is refused below
  // like a missing one.
  ext = is_valid_utf8(ext) ? ascii_lower(ext) : std::string();
  if (ext != "glb" && ext != "fbx") {
    return Error(
        "local input must be a self-contained GLB or FBX; use an owned resource file group for external textures");
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return last_os_error();
  // A device or FIFO reports no size of its own; the size rule would misname it.
  if (!S_ISREG(st.st_mode)) return not_regular_file(file);
  // The signed size is compared with 1 first, so the cast never sees a negative value.
  if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kLocalModelMaxBytes) {
    return Error("local model must be between 1 byte and 256 MiB");
  }
  if (::mkdir(input_dir.c_str(), 0777) != 0) return last_os_error();
  const std::string name = "model." + ext;
  TRY(copy_local_model(file, input_dir / name));
  const char* mime = ext == "glb" ? "model/gltf-binary" : "application/vnd.autodesk.fbx";
  // json::array keeps "files" a list although it holds a single object:
  // {"entryPath":"model.glb","files":[{"mimeType":"model/gltf-binary","path":"model.glb"}]}.
  const json group = {{"entryPath", name}, {"files", json::array({{{"mimeType", mime}, {"path", name}}})}};
  return write_new_file(input_dir / "file-group.json", group.dump(), Sync::no);
}

Result<fs::path> prepare_output_parent(const fs::path& output_dir) {
  // The parent_path of "out/" is "out" itself, so the slashes go first: "a/out//" gives "a", and
  // "out/" gives an empty parent, which stands for the current directory. A lone "/" is kept.
  std::string trimmed = output_dir.native();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path parent = fs::path(trimmed).parent_path();
  std::error_code ec;
  if (parent.empty()) {
    fs::path here = fs::current_path(ec);
    if (ec) return os_error(ec.value());
    return here;
  }
  fs::create_directories(parent, ec);
  if (ec) return os_error(ec.value());
  fs::path absolute = fs::absolute(parent, ec);
  if (ec) return os_error(ec.value());
  return absolute;
}

Status install_export_result(const fs::path& result_dir, const fs::path& output_dir) {
  const std::string kept = "; converted files kept at " + path_text(result_dir);
  if (path_exists(output_dir)) return Error(std::string(kOutputAppeared) + kept);
  // RENAME_NOREPLACE: a directory created meanwhile (even an empty one, which a plain rename
  // would replace) is left alone.
  if (::renameat2(AT_FDCWD, result_dir.c_str(), AT_FDCWD, output_dir.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, since building the message may change errno.
  const int e = errno;
  if (e == EEXIST || e == ENOTEMPTY) return Error(std::string(kOutputAppeared) + kept);
  return Error(os_error_text(e) + kept);
}

Result<ConvertedModel> convert_into_output(const fs::path& input_dir, const std::string& format,
                                           const fs::path& output_dir, std::chrono::nanoseconds timeout,
                                           const std::string& model) {
  TRY_ASSIGN(const fs::path parent, prepare_output_parent(output_dir));
  // Private: the result holds the user's model until it is moved into place.
  TRY_ASSIGN(TemporaryDirectory remove_work_dir,
             TemporaryDirectory::create(parent, TempName::of_kind(".tandrel-convert-", ""), 0700));
  const fs::path work_dir = remove_work_dir.path();
  const fs::path result_dir = work_dir / "result";

  TRY_ASSIGN(std::string program, current_executable());
  TRY_ASSIGN(std::string rel,
             run_converter(program, input_dir, format, result_dir, work_dir / "error.log", timeout, model));
  // O_TRUNC replaces a file of this name that the conversion may have put there, and O_NOFOLLOW
  // refuses to write through a symbolic link.
  TRY_ASSIGN(UniqueFd notices,
             open_file(result_dir / "THIRD-PARTY-NOTICES.txt", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  TRY(write_all(notices.get(), third_party_notices()));
  TRY(notices.close());
  const fs::path produced = result_dir / rel;
  struct stat st {};
  // The size is read before the move, because this path is gone afterwards; a missing model also
  // fails here, before anything is installed.
  if (::stat(produced.c_str(), &st) != 0) return last_os_error();
  // After a failed move the work directory must outlive this call, since the error points the user
  // at the result inside it. Just the log is dropped.
  if (Status installed = install_export_result(result_dir, output_dir); !installed) {
    remove_work_dir.keep();
    std::error_code ignored;
    fs::remove(work_dir / "error.log", ignored);
    return installed.error();
  }
  remove_work_dir.remove_now();
  return ConvertedModel{rel, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace tandrel::native_model
