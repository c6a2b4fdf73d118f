/*
 * Validates a producing command's file-group manifest against the files on disk, and later finds
 * the group's entry again from a saved receipt. The check makes one pass over the members, testing
 * paths, hashing files and writing the results back into the manifest, then a second pass over the
 * dependencies once the paths are known. The returned list keeps the manifest's member order, and
 * the receipt lookup relies on that pairing: a position in the group's files serves as a position
 * among the artifacts.
 */
#include "delivery/local_file_group.hpp"

#include <locale.h>
#include <wctype.h>

#include <climits>
#include <cstdint>
#include <cwchar>
#include <set>
#include <string>

#include "common/ascii_text.hpp"
#include "common/file_group_path.hpp"

namespace tandrel::delivery {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// Lower case by the Unicode mapping of the C.UTF-8 locale, independent of the process locale.
std::string unicode_lower(const std::string& text) {
  // Created once and kept for later calls; if the locale cannot be created, ASCII lowering stands
  // in.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return ascii_lower(text);
  std::mbstate_t in{};
  std::string out;
  const char* p = text.data();
  const char* end = p + text.size();
  // mbrtowc and wcrtomb take no locale argument and follow the calling thread's locale, so it is
  // switched here and must be restored before returning.
  locale_t previous = uselocale(utf8);
  while (p < end) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &in);
    // An invalid or truncated sequence, or a NUL, is copied as one raw byte and the state is
    // reset, so the loop still advances.
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      out.push_back(*p);
      ++p;
      in = std::mbstate_t{};
      continue;
    }
    wchar_t lower = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(wc), utf8));
    char buffer[MB_LEN_MAX];
    std::mbstate_t o{};
    std::size_t m = std::wcrtomb(buffer, lower, &o);
    if (m == static_cast<std::size_t>(-1)) {
      out.append(p, n);
    } else {
      out.append(buffer, m);
    }
    p += n;
  }
  uselocale(previous);
  return out;
}

// Compares whole path components, so with root /out the child /out2/a is rejected although the
// strings share a prefix. The root itself counts as inside.
bool path_inside(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (c == child.end() || *c != *r) return false;
  }
  return true;
}

}  // namespace

// The group is edited while it is being checked, so after an error it may be partly completed and
// should not be used.
Result<std::vector<LocalFile>> check_local_file_group(const fs::path& output_dir, ordered_json& group) {
  TRY_ASSIGN(fs::path root, canonical_artifact_path(output_dir));
  const bool version_ok = group.is_object() && group.contains("schemaVersion") &&
                          group["schemaVersion"].is_number_integer() && group["schemaVersion"].get<std::int64_t>() == 1;
  const bool kind_ok =
      group.is_object() && group.contains("kind") && (group["kind"] == "model3d" || group["kind"] == "animation");
  if (!version_ok || !kind_ok) return Error("unsupported local file-group manifest");
  if (!group.is_object()) return Error("invalid file group");
  group.erase("provenance");
  if (!group.contains("entryPath") || !group["entryPath"].is_string()) {
    return Error("file group missing entryPath");
  }
  if (!group.contains("files") || !group["files"].is_array()) return Error("file group missing files");
  const std::string entry_path = group["entryPath"].get<std::string>();
  const bool model = group["kind"] == "model3d";
  std::vector<LocalFile> members;
  std::set<std::string> seen;
  bool has_entry = false;
  for (ordered_json& m : group["files"]) {
    const ordered_json* path_value = m.is_object() && m.contains("path") ? &m["path"] : nullptr;
    if (!path_value || !path_value->is_string()) return Error("file group member missing path");
    const std::string path = path_value->get<std::string>();
    // Paths that differ only in case count as duplicates: Tex/A.png is refused after tex/a.png.
    if (!seen.insert(unicode_lower(path)).second) return Error("duplicate file group path");
    TRY(check_file_group_path(path));
    TRY_ASSIGN(fs::path file, canonical_artifact_path(root / path));
    if (!path_inside(file, root)) return Error("file group member escapes output directory");
    if (!m.contains("role") || !m["role"].is_string() || m["role"].get_ref<const std::string&>().empty()) {
      return Error("file group member missing role");
    }
    std::string mime =
        m.contains("mimeType") && m["mimeType"].is_string() ? m["mimeType"].get<std::string>() : guess_mime_type(file);
    m["mimeType"] = mime;
    const bool is_entry = path == entry_path;
    has_entry = has_entry || is_entry;
    // The entry's kind follows the group's kind, whatever its MIME type; other members go by MIME.
    // In a model3d group the entry is "model3d", an image/png texture "image" and an
    // application/octet-stream buffer "file".
    std::string kind = is_entry ? (model ? "model3d" : "image") : (mime.rfind("image/", 0) == 0 ? "image" : "file");
    TRY_ASSIGN(auto hashed, hash_local_artifact(file));
    m["sha256"] = hashed.second;
    m.erase("resourceId");
    members.push_back(LocalFile{file.string(), std::move(kind)});
  }
  if (!has_entry) return Error("file group entry does not exist");
  const ordered_json& files = group["files"];
  // This needs its own pass because a dependency may name a member listed later. The match is on
  // the exact path, and j != i keeps a member from satisfying its own dependency.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].contains("dependencies")) continue;
    const ordered_json& deps = files[i]["dependencies"];
    if (!deps.is_array()) return Error("dependencies must be a list");
    for (const ordered_json& d : deps) {
      if (!d.is_string()) return Error("dependency must be a path");
      bool found = false;
      for (std::size_t j = 0; j < files.size(); ++j) {
        if (j != i && files[j]["path"] == d) found = true;
      }
      if (!found) return Error("file group dependency is missing or self-referencing");
    }
  }
  return members;
}

Result<std::optional<std::size_t>> find_group_receipt_entry(const Manifest& manifest) {
  if (!manifest.file_group) return std::optional<std::size_t>{};
  // Parsing without exceptions turns bad JSON into a non-object, which leaves files null and ends
  // in the count mismatch error below.
  const ordered_json group = ordered_json::parse(*manifest.file_group, nullptr, false);
  const ordered_json* files = nullptr;
  if (group.is_object() && group.contains("files") && group["files"].is_array()) files = &group["files"];
  if (!files || files->size() != manifest.files.size()) {
    return Error("local group receipt member count mismatch");
  }
  if (group.contains("entryPath") && group["entryPath"].is_string()) {
    for (std::size_t i = 0; i < files->size(); ++i) {
      const ordered_json& m = (*files)[i];
      if (m.is_object() && m.contains("path") && m["path"] == group["entryPath"]) {
        return std::optional<std::size_t>(i);
      }
    }
  }
  return Error("local group receipt has no entry");
}

}  // namespace tandrel::delivery
