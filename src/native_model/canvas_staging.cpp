/*
 * Turns an exported FBX or zip into a directory with a JSON manifest that names the model and its
 * companion files. A zip is first listed and checked as a whole, then unpacked into a temporary
 * sibling directory that is renamed into place, while a lone FBX is used where it lies. Both
 * routes yield a root and a list of relative member paths, and the rest of the work is shared:
 * find the model, test its first bytes, assign roles and write the manifest. The manifest is
 * written last, so a model that fails the content test gets none.
 */
#include "native_model/canvas_staging.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/ascii_text.hpp"
#include "common/file_group_path.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/mime_type.hpp"
#include "common/os_error.hpp"
#include "common/temporary.hpp"
#include "common/utf8.hpp"
#include "native_model/output_file.hpp"

namespace tandrel::native_model {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kManifestName = "canvas-file-group.json";
constexpr std::string_view kFbxMime = "application/vnd.autodesk.fbx";
constexpr std::size_t kExtractChunk = 8192;

bool ends_with_fbx(std::string_view name) { return ascii_lower(std::string(name)).ends_with(".fbx"); }

struct ArchiveMember {
  std::string name;
  zip_uint64_t index = 0;
  std::uint64_t size = 0;
};

struct ZipCloser {
  // Discarding closes the archive without writing anything back to it.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

Result<Archive> open_archive(const fs::path& path) {
  int code = 0;
  Archive archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text is copied into a std::string before zip_error_fini releases the storage it may
    // point into.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Error(text);
  }
  return archive;
}

// For entries made on Unix, the upper 16 bits of the attributes hold the file mode. A link with
// mode 0120777 is stored as 0xA1FF0000: shifted it gives 0xA1FF, and masking with 0xF000 leaves
// 0xA000, the symlink type.
bool is_unix_symlink(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && attributes != 0 && ((attributes >> 16) & 0xF000) == 0xA000;
}

// The file members of the archive, in central-directory order, after every check on names,
// kinds, counts and sizes.
Result<std::vector<ArchiveMember>> list_members(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 1 || static_cast<std::uint64_t>(count) > kStagedArchiveMaxEntries) {
    return Error("invalid FBX archive member count");
  }
  std::vector<ArchiveMember> members;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    // Central-directory names only; local headers are never consulted for names.
    const char* raw = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return Error(zip_error_strerror(zip_get_error(archive)));
    const std::string stored = raw;
    std::string name = stored;
    while (!name.empty() && name.back() == '/') name.pop_back();
    TRY(check_file_group_path(name));
    if (ascii_lower(name) == kManifestName) return Error("FBX archive uses a reserved manifest path");
    if (is_unix_symlink(archive, i)) return Error("FBX archive contains a symbolic link");
    // Names are compared after trailing slashes are removed, so a directory "a/" and a file "a"
    // count as duplicates.
    if (!seen.insert(name).second) return Error("duplicate FBX archive path");
    // Directory entries pass the name checks but are not listed. extract_member creates the
    // parents that files need, so an empty directory is not reproduced.
    if (stored.ends_with('/') || stored.ends_with('\\')) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, i, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      return Error(zip_error_strerror(zip_get_error(archive)));
    }
    // Testing against the remaining range before adding keeps the running total from wrapping past
    // the size limit below.
    if (st.size > UINT64_MAX - total) return Error("FBX archive size overflow");
    total += st.size;
    if (st.size == 0 || total > kStagedArchiveMaxBytes) return Error("FBX archive exceeds supported size");
    members.push_back({name, i, st.size});
  }
  // Exactly one model is required here, so the first match in stage_canvas_model is the only one.
  std::size_t models = 0;
  for (const ArchiveMember& m : members) models += ends_with_fbx(m.name) ? 1 : 0;
  if (models != 1) return Error("FBX archive must contain one model entry");
  return members;
}

// Writes one member below `root`, created new, reading at most its recorded size and one byte
// more, so a member whose data runs past its recorded size is caught without inflating it all.
Status extract_member(zip_t* archive, const ArchiveMember& member, const fs::path& root) {
  const fs::path target = root / member.name;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return os_error(ec.value());
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, member.index, 0));
  if (!in) return Error(zip_error_strerror(zip_get_error(archive)));
  TRY_ASSIGN(CappedFileWriter out, create_output_file(target));
  char buffer[kExtractChunk];
  std::uint64_t written = 0;
  // The loop also runs when written equals the recorded size, to probe for one extra byte. For a
  // size of 10000 it asks for 8192, then 1809; if 1808 arrive, it asks for 1 more and expects end
  // of data. Getting all 1809 would make 10001 and fail.
  while (written <= member.size) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, member.size + 1 - written);
    const zip_int64_t n = zip_fread(in.get(), buffer, want);
    if (n < 0) return Error(zip_file_strerror(in.get()));
    if (n == 0) break;
    if (written + static_cast<std::uint64_t>(n) > member.size) return Error("FBX archive member size mismatch");
    TRY(out.write_all(buffer, static_cast<std::size_t>(n)));
    written += static_cast<std::uint64_t>(n);
  }
  if (written != member.size) return Error("FBX archive member size mismatch");
  return out.flush();
}

constexpr std::string_view kCanvasModelExists = "canvas-model directory already exists; exported archive is preserved";

// Extracts the archive into "canvas-model" beside it; returns the member paths.
Result<std::vector<std::string>> stage_archive(const fs::path& archive_path) {
  TRY_ASSIGN(Archive archive, open_archive(archive_path));
  TRY_ASSIGN(std::vector<ArchiveMember> members, list_members(archive.get()));
  const fs::path parent = archive_path.parent_path();
  const fs::path root = parent / "canvas-model";
  struct stat st {};
  // lstat does not follow links, so even a dangling link named canvas-model counts as existing.
  // Checking now avoids extracting for nothing.
  if (::lstat(root.c_str(), &st) == 0) return Error(std::string(kCanvasModelExists));
  // Extracted beside the final place, so the move into it is one rename on one file system.
  TRY_ASSIGN(TemporaryDirectory staging,
             TemporaryDirectory::create(parent, TempName::of_kind(".canvas-model-", ""), 0777));
  std::vector<std::string> names;
  for (const ArchiveMember& m : members) {
    TRY(extract_member(archive.get(), m, staging.path()));
    names.push_back(m.name);
  }
  // RENAME_NOREPLACE repeats the existence check atomically, covering a directory that appeared
  // during extraction.
  if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, root.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) return Error(std::string(kCanvasModelExists));
    return last_os_error();
  }
  // The directory now lives under its final name, so temporary cleanup is called off only after
  // the rename succeeded.
  staging.keep();
  return names;
}

Result<std::string> read_head(const fs::path& path, std::size_t limit) {
  TRY_ASSIGN(UniqueFd fd, open_file(path, O_RDONLY | O_NOFOLLOW));
  std::string head(limit, '\0');
  TRY_ASSIGN(std::size_t n, read_full(fd.get(), head.data(), head.size()));
  head.resize(n);
  return head;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

bool looks_like_fbx(std::string_view head) {
  // The length is given explicitly because the magic contains NUL bytes; without it the view would
  // end after 20 characters.
  static constexpr std::string_view kBinaryMagic("Kaydara FBX Binary  \0\x1a\0", 23);
  if (head.starts_with(kBinaryMagic)) return true;
  std::size_t at = 0;
  while (at < head.size() && is_space(head[at])) ++at;
  if (at >= head.size() || head[at] != ';') return false;
  ++at;
  // Only the first two words after the semicolon matter. "; FBX 7.4.0 project file" gives "FBX"
  // and "7.4.0" and passes, while "; FBX" alone has one word and fails.
  std::vector<std::string_view> words;
  while (words.size() < 2) {
    while (at < head.size() && is_space(head[at])) ++at;
    if (at >= head.size()) break;
    const std::size_t start = at;
    while (at < head.size() && !is_space(head[at])) ++at;
    words.push_back(head.substr(start, at - start));
  }
  return words.size() == 2 && ascii_lower(std::string(words[0])) == "fbx" && words[1][0] >= '0' && words[1][0] <= '9';
}

Result<StagedCanvasModel> stage_canvas_model(const fs::path& output_file) {
  if (output_file.parent_path().empty()) return Error("export has no output directory");
  StagedCanvasModel staged;
  std::vector<std::string> members;
  // The extension test is case-sensitive: "model.ZIP" goes to the other branch and is refused as
  // not being an FBX.
  if (output_file.extension() == ".zip") {
    TRY_ASSIGN(members, stage_archive(output_file));
    staged.root = output_file.parent_path() / "canvas-model";
  } else {
    const std::string name = output_file.filename().string();
    // The JSON library's dump throws on strings that are not valid UTF-8, so such a name is turned
    // into an ordinary error here.
    if (!is_valid_utf8(name)) return Error("export name is not UTF-8");
    if (!ends_with_fbx(name)) return Error("canvas model export requires an FBX file");
    TRY(check_file_group_path(name));
    members.push_back(name);
    staged.root = output_file.parent_path();
  }

  // This points into members, and the loops below recognise the model by address, so members must
  // not be changed or copied from here on.
  const std::string* model = nullptr;
  for (const std::string& m : members) {
    if (ends_with_fbx(m)) {
      model = &m;
      break;
    }
  }
  if (model == nullptr) return Error("missing FBX model");
  TRY_ASSIGN(std::string head, read_head(staged.root / *model, 256));
  if (!looks_like_fbx(head)) return Error("export did not contain an FBX model");

  json files = json::array();
  json dependencies = json::array();
  // The model depends on all the other members. For a lone FBX this stays an empty array.
  for (const std::string& m : members) {
    if (&m != model) dependencies.push_back(m);
  }
  for (const std::string& m : members) {
    if (&m == model) {
      files.push_back({{"dependencies", dependencies}, {"mimeType", kFbxMime}, {"path", m}, {"role", "model"}});
      continue;
    }
    const std::string mime = guess_mime_type(m);
    files.push_back({{"mimeType", mime}, {"path", m}, {"role", mime.starts_with("image/") ? "texture" : "attachment"}});
  }
  staged.manifest = {{"entryPath", *model}, {"files", files}, {"kind", "model3d"}, {"schemaVersion", 1}};
  const fs::path manifest_path = staged.root / kManifestName;
  // An earlier manifest is overwritten, but a symbolic link in its place is refused. An archive
  // member cannot be hit, since list_members rejects this name in any letter case.
  TRY_ASSIGN(UniqueFd fd, open_file(manifest_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  TRY(write_all(fd.get(), staged.manifest.dump(2)));
  // Closing explicitly lets a close error be returned to the caller.
  TRY(fd.close());
  return staged;
}

}  // namespace tandrel::native_model
