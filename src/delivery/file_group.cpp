/*
 * Merges the pages of a file group into one manifest and a table of resources, then turns each
 * manifest member into a receipt entry and fetches the entries one by one. The read_value
 * overloads pull the few fields needed out of loosely shaped answers, and the callers decide which
 * absent fields are errors. In download_file_group the list of entries is the shared state: the
 * checks fill it, the download loop updates it, and the receipt on disk is rewritten from it after
 * each outcome. The checks must stay ahead of the first directory creation, so that a refused
 * group leaves nothing on disk.
 */
#include "delivery/file_group.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "common/file_io.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "delivery/download_staging.hpp"
#include "delivery/result_downloads.hpp"
#include "delivery/task_records.hpp"
#include "platform/atomic_file.hpp"

#include "common/ascii_text.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Takes both letter cases, which is why the download loop lowers the expected hash before
// comparing it. The length is fixed at 64 digits, two for each of the 32 bytes of a SHA-256
// digest.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

namespace jr = json_reader;

// What one page of a file-group answer is read for. The version and the entry path are kept as
// given, null included: every page must repeat the first page's.
struct GroupResource {
  std::optional<std::string> id;
};

struct GroupManifest {
  // The whole manifest as received; the first page's copy becomes the base of the merged manifest.
  json raw;
  std::optional<json> entry_path;
  std::optional<json> files;
};

struct FileGroupPage {
  std::optional<json> manifest_version;
  std::optional<GroupManifest> manifest;
  std::optional<json> resources;
  std::optional<std::string> next_cursor;
};

// One member of the merged manifest; a hash given as anything but a string is refused, so it is
// kept as given.
struct GroupMember {
  std::optional<std::string> path;
  std::optional<std::string> resource_id;
  std::optional<json> sha256;
  std::optional<json> dependencies;
};

// The members of the merged manifest that file-group.json keeps, as given.
struct DeliveredManifest {
  std::optional<json> schema_version, kind, entry_path, files, animation;
};

Status read_value(const jr::Node& node, GroupResource& out) {
  return jr::read_lenient_record(node, "GroupResource", {jr::lenient("id", out.id)});
}

Status read_value(const jr::Node& node, GroupManifest& out) {
  // Taken before the named fields are read, so members not listed here, such as `kind` or
  // `animation`, survive into the merged manifest and can be read later as a DeliveredManifest.
  out.raw = jr::to_generic(node);
  return jr::read_lenient_record(node, "GroupManifest",
                                 {jr::as_given("entryPath", out.entry_path), jr::as_given("files", out.files)});
}

Status read_value(const jr::Node& node, FileGroupPage& out) {
  return jr::read_lenient_record(
      node, "FileGroupPage",
      {jr::as_given("manifestVersion", out.manifest_version),
       jr::optional_with("manifest",
                         [&out](const jr::Node& n) -> Status {
                           // A null manifest is still a manifest, one without files.
                           GroupManifest manifest;
                           TRY(read_value(n, manifest));
                           out.manifest = std::move(manifest);
                           return ok_status();
                         }),
       jr::as_given("resources", out.resources), jr::lenient("nextCursor", out.next_cursor)});
}

Status read_value(const jr::Node& node, GroupMember& out) {
  return jr::read_lenient_record(node, "GroupMember",
                                 {jr::lenient("path", out.path), jr::lenient("resourceId", out.resource_id),
                                  jr::as_given("sha256", out.sha256), jr::as_given("dependencies", out.dependencies)});
}

Status read_value(const jr::Node& node, DeliveredManifest& out) {
  return jr::read_lenient_record(node, "DeliveredManifest",
                                 {jr::as_given("schemaVersion", out.schema_version), jr::as_given("kind", out.kind),
                                  jr::as_given("entryPath", out.entry_path), jr::as_given("files", out.files),
                                  jr::as_given("animation", out.animation)});
}

using jr::read_answer;

// The entry's members in the order the receipt is written.
ordered_json receipt_entry_json(const json& entry) {
  // ordered_json keeps insertion order, so the key list below fixes the order in the file. A key
  // the entry lacks is skipped: `sha256` is absent until the member has been fetched.
  ordered_json out = ordered_json::object();
  for (const char* key : {"path", "resourceId", "url", "expectedSHA256", "status", "sha256"}) {
    if (entry.contains(key)) out[key] = entry[key];
  }
  return out;
}

// Opens (creating where missing) the directories of a member path below `root`, never following
// a symbolic link; returns the member's own directory.
Result<UniqueFd> open_member_dir(const UniqueFd& root, const fs::path& root_path, std::string_view member) {
  // Opening "." below `root` gives a descriptor of its own, so the walk can replace it while the
  // caller's root stays open for the next member.
  TRY_ASSIGN(UniqueFd dir, open_output_directory_at(root.get(), ".", root_path));
  fs::path shown = root_path;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = member.find('/', start);
    // What follows the last slash is the file name, which must not be created as a directory.
    if (slash == std::string_view::npos) break;
    std::string segment(member.substr(start, slash - start));
    shown /= segment;
    // EEXIST is expected, since members often share directories; the open that follows decides
    // whether the existing entry can be used.
    if (file_ops().mkdir(dir.get(), segment.c_str(), 0777) != 0 && errno != EEXIST) {
      return Error("create output directory " + shown.string() + ": " + os_error_text(errno));
    }
    TRY_ASSIGN(UniqueFd next, open_output_directory_at(dir.get(), segment, shown));
    // The parent is let go only here, because the child had to be opened relative to it.
    dir = std::move(next);
    start = slash + 1;
  }
  return dir;
}

}  // namespace

// Follows the cursors until a page gives none. The first page supplies the manifest; later pages
// add only their files and resources, and must agree with it on version and entry path.
Result<FileGroup> fetch_file_group(const platform::ApiClient& client, std::string_view resource_id) {
  const std::string id = ascii_trimmed(resource_id);
  if (!is_ascii_id(id)) return Error("invalid resource ID");
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(id));
  const std::string base = "/api/v1/resources/" + segment + "/file-group";
  FileGroup group;
  // Held as optional JSON so that an absent member and an explicit null count as different when
  // pages are compared.
  std::optional<json> first_version;
  std::optional<json> first_entry;
  std::set<std::string> seen_cursors;
  json members = json::array();
  std::optional<std::string> cursor;
  bool first = true;
  while (true) {
    // The cursor comes from the server and may hold characters with a meaning in a query, hence
    // the encoding. The first request carries no cursor.
    const std::string path = cursor ? base + "?cursor=" + platform::form_urlencode(*cursor) : base;
    TRY_ASSIGN(json data, platform::request_api_data(client, platform::HttpMethod::Get, path, "get file group"));
    const FileGroupPage page = read_answer<FileGroupPage>(data);
    const std::optional<json>& version = page.manifest_version;
    std::optional<json> entry_path = page.manifest ? page.manifest->entry_path : std::nullopt;
    if (first) {
      first_version = version;
      first_entry = entry_path;
      // A first page without a manifest gets an empty object here, but is then refused for having
      // no files.
      group.manifest = page.manifest ? page.manifest->raw : json::object();
    } else if (version != first_version || entry_path != first_entry) {
      return Error("file group changed during pagination");
    }
    const std::optional<json> files = page.manifest ? page.manifest->files : std::nullopt;
    if (!files || !files->is_array()) return Error("file group has no files");
    for (auto& member : *files) {
      members.push_back(member);
      // Tested after each push, so member 4096 is accepted and member 4097 stops the fetch at
      // once, before further pages are asked for.
      if (members.size() > kMaxFileGroupMembers) return Error("file group exceeds 4096 members");
    }
    if (!page.resources || !page.resources->is_array()) return Error("file group has no resources");
    for (const json& entry : *page.resources) {
      GroupResource resource = read_answer<GroupResource>(entry);
      if (!resource.id) return Error("resource missing ID");
      // Keyed by ID because members name their resource that way; the entry is stored whole, as
      // its URL is worked out only at download.
      group.resources[*resource.id] = entry;
    }
    first = false;
    const std::optional<std::string>& next = page.next_cursor;
    if (!next || next->empty()) break;
    // A cursor seen before would lead through the same pages again, so it ends the fetch with an
    // error instead of looping.
    if (!seen_cursors.insert(*next).second) return Error("repeated file-group cursor");
    cursor = *next;
  }
  // A single page may hold an empty `files` array; only a group with no members over all its pages
  // is refused.
  if (members.empty()) return Error("empty file group");
  // Setting a member by key needs an object; nlohmann::json throws when asked to do so on an array
  // or a string.
  if (!group.manifest.is_object()) group.manifest = json::object();
  group.manifest["files"] = std::move(members);
  return group;
}

// Rebuilds the whole receipt from `entries` on each call, so the file is a full snapshot and not a
// log.
Status write_download_receipt(const fs::path& path, std::string_view resource_id, const json& entries) {
  ordered_json receipt = ordered_json::object();
  receipt["resourceId"] = std::string(resource_id);
  ordered_json files = ordered_json::array();
  for (const auto& entry : entries) files.push_back(receipt_entry_json(entry));
  receipt["files"] = std::move(files);
  return platform::write_json_atomic(path, receipt);
}

// Runs in three stages: check the group, create the directory with its manifest and an all-pending
// receipt, then download in manifest order. The first failure ends the run; members already
// committed stay in place and the receipt tells which they are.
Result<json> download_file_group(const platform::ApiClient& client, std::string_view resource_id,
                                 const fs::path& directory) {
  // Refuses early, before any request is made. The mkdir further down still decides, should the
  // directory appear in the meantime.
  if (entry_exists(directory)) {
    return Error("output directory exists; choose a new directory");
  }
  const std::string id = ascii_trimmed(resource_id);
  TRY_ASSIGN(FileGroup group, fetch_file_group(client, id));
  const json& members = group.manifest["files"];

  // Every check happens before anything is written.
  json entries = json::array();
  // Lowered paths, so "Tex/A.png" and "tex/a.png" count as duplicates; on a file system that
  // ignores case they would be one file.
  std::set<std::string> lower_paths;
  for (const json& given : members) {
    const GroupMember member = read_answer<GroupMember>(given);
    const std::optional<std::string>& path = member.path;
    if (!path) return Error("member missing path");
    TRY(check_file_group_path(*path));
    const std::string lower = ascii_lower(*path);
    if (!lower_paths.insert(lower).second) return Error("duplicate file-group path");
    // Compared in lower case too, so "File-Group.JSON" is refused. These two names belong to the
    // files written beside the members.
    if (lower == "file-group.json" || lower == "download-receipt.json") {
      return Error("member conflicts with delivery manifest");
    }
    const std::optional<std::string>& member_resource = member.resource_id;
    if (!member_resource) return Error("member missing resource ID");
    auto resource = group.resources.find(*member_resource);
    if (resource == group.resources.end()) return Error("member resource unavailable: " + *member_resource);
    const std::optional<std::string> url = read_result_resource(resource->second).owned_url();
    if (!url) return Error("member has no owned URL: " + *member_resource);
    std::string expected;
    if (const std::optional<json>& sha = member.sha256) {
      if (!sha->is_string()) return Error("invalid member hash");
      expected = sha->get<std::string>();
      // An empty string counts as no hash, the same as an absent member, and the download then
      // skips the comparison.
      if (!expected.empty() && !is_sha256_hex(expected)) return Error("invalid member hash");
    }
    json entry = json::object();
    entry["path"] = *path;
    entry["resourceId"] = *member_resource;
    entry["url"] = *url;
    entry["expectedSHA256"] = expected;
    entry["status"] = "pending";
    entries.push_back(std::move(entry));
  }
  const DeliveredManifest delivered = read_answer<DeliveredManifest>(group.manifest);
  if (!delivered.entry_path || !delivered.entry_path->is_string()) return Error("missing entry path");
  // Matched without regard to ASCII case, as the duplicates are: an entry path "Scene.glb" is
  // satisfied by a member "scene.glb".
  if (lower_paths.count(ascii_lower(delivered.entry_path->get<std::string>())) == 0) {
    return Error("entry not in file group");
  }
  // Needs a second pass because a member may depend on one listed after it, so the set of paths
  // has to be complete first.
  for (const json& given : members) {
    const std::optional<json> deps = read_answer<GroupMember>(given).dependencies;
    if (!deps || !deps->is_array()) continue;
    for (const auto& dep : *deps) {
      if (!dep.is_string() || lower_paths.count(ascii_lower(dep.get<std::string>())) == 0) {
        return Error("missing dependency");
      }
    }
  }

  TRY(create_parent_dir(directory));
  // Unlike the directories of members, an existing one is an error here: the run must start from a
  // directory it made itself.
  if (file_ops().mkdir(AT_FDCWD, directory.c_str(), 0777) != 0) {
    return Error("create output directory " + directory.string() + ": " + os_error_text(errno));
  }
  ordered_json manifest = ordered_json::object();
  const std::pair<const char*, const std::optional<json>*> kept[] = {
      {"schemaVersion", &delivered.schema_version}, {"kind", &delivered.kind},
      {"entryPath", &delivered.entry_path},         {"files", &delivered.files},
      {"animation", &delivered.animation},
  };
  // Writes null for a member the manifest lacks, so file-group.json has the same five keys for
  // every group. The first star follows the pointer, the second opens the optional.
  for (const auto& [key, value] : kept) manifest[key] = *value ? **value : json(nullptr);
  TRY(platform::write_json_atomic(directory / "file-group.json", manifest));
  const fs::path receipt = directory / "download-receipt.json";
  // Written before the first download, so an interrupted run already has a receipt that lists each
  // member as pending.
  TRY(write_download_receipt(receipt, id, entries));

  TRY_ASSIGN(UniqueFd root, open_output_directory(directory));
  const Progress progress("download file group " + id);
  std::uint64_t done = 0;
  for (auto& entry : entries) {
    // Reports the number finished before this member: for three members it shows 0, 1 and 2 of 3.
    progress.items("files", done++, entries.size());
    const std::string member = entry["path"].get<std::string>();
    const fs::path target = directory / member;
    // Called on the spot, so that a failure to open the directory, stage the file or fetch the
    // bytes gets the same "partial delivery" context naming the receipt.
    auto downloaded = [&]() -> Result<std::pair<std::string, StagedDownload>> {
      TRY_ASSIGN(UniqueFd dir, open_member_dir(root, directory, member));
      std::string name = target.filename().string();
      TRY_ASSIGN(StagedDownload staged, StagedDownload::create(dir.get(), name, target));
      TRY_ASSIGN(DownloadedFile file,
                 fetch_into(staged, entry["url"].get<std::string>(), "file-group", Digest::sha256));
      return std::make_pair(std::move(file.sha256), std::move(staged));
    }();
    if (!downloaded) return std::move(downloaded).error().context("partial delivery: " + receipt.string());
    auto& [digest, staged] = *downloaded;
    // Recorded before the comparison, so that a mismatch receipt shows the digest received next to
    // the one expected.
    entry["sha256"] = digest;
    const std::string expected = ascii_lower(entry["expectedSHA256"].get<std::string>());
    if (!expected.empty() && expected != digest) {
      // The mismatched bytes never appear under the member's name.
      entry["status"] = "hash_mismatch";
      TRY(write_download_receipt(receipt, id, entries));
      return Error("member checksum mismatch: " + target.string());
    }
    // The status changes only after the commit succeeds; if it fails, the receipt on disk still
    // says pending for this member.
    TRY(staged.commit(false).context("partial delivery: " + receipt.string()));
    entry["status"] = "downloaded";
    TRY(write_download_receipt(receipt, id, entries));
  }
  // Goes through receipt_entry_json so the caller gets the same members as the receipt, though
  // plain json sorts its keys by name.
  json files = json::array();
  for (const auto& entry : entries) files.push_back(json(receipt_entry_json(entry)));
  return json{{"resourceId", id}, {"directory", directory.string()}, {"files", std::move(files)}};
}

}  // namespace tandrel::delivery
