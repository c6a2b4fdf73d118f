/*
 * Saves the owned results of a finished task or media job to local disk. Each kind is first
 * reduced to an ID, a done flag and a resource list; from there one flow either saves a lone file
 * or fills a new directory. In a directory the manifest is written before the first download and
 * again after each result, so it shows how far delivery got. Single resources go through a staged
 * download that is converted if needed and then committed, while file groups are fetched by
 * resource ID.
 */
#include "delivery/owned_delivery.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "delivery/download_staging.hpp"
#include "delivery/file_group.hpp"
#include "delivery/result_downloads.hpp"
#include "delivery/task_lifecycle.hpp"
#include "delivery/task_records.hpp"
#include "local/image_codec.hpp"
#include "local/local_image.hpp"
#include "platform/atomic_file.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The wording that differs between the two kinds: the noun used in messages, the command that
// recovers a download, and the manifest key holding the ID.
struct KindWords {
  std::string word;
  std::string recovery;
  std::string id_member;
};

KindWords words_for(ResultKind kind) {
  if (kind == ResultKind::task) return {"task", "tasks download --task-id", "taskId"};
  return {"media job", "media-jobs download --job-id", "jobId"};
}

// mkdir fails on an existing entry, so a directory that appears after the caller's own check is
// refused rather than reused.
Status create_new_dir(const fs::path& dir) {
  if (file_ops().mkdir(AT_FDCWD, dir.c_str(), 0777) != 0) {
    return Error("create output directory " + dir.string() + ": " + os_error_text(errno));
  }
  return ok_status();
}

}  // namespace

// The number of results is not known yet, so both possible places are checked: the file itself and
// the directory used for several results. Overwrite covers the file only; an existing results
// directory is refused regardless.
Status preflight_output(const std::optional<fs::path>& output, bool overwrite) {
  if (!output) return ok_status();
  if (entry_exists(*output) && !overwrite) return Error("output already exists");
  fs::path dir = results_dir_for(*output);
  if (dir == *output) return ok_status();
  if (entry_exists(dir)) return Error("multi-result output directory already exists: " + dir.string());
  return ok_status();
}

fs::path results_dir_for(const fs::path& output) {
  if (!output.has_extension()) return output;
  fs::path dir = output;
  dir.replace_filename(output.stem().string() + ".results");
  return dir;
}

std::optional<std::string> result_resource_id(const json& entry) { return read_result_resource(entry).owned_id(); }

// Parameters and surrounding blanks are dropped first, so "image/png; q=1" gives png. The match is
// case-sensitive, and an empty or unlisted type gives bin.
std::string extension_for_mime(std::string_view mime) {
  std::string_view type = mime.substr(0, mime.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"image/png", "png"},         {"image/webp", "webp"},      {"image/jpeg", "jpg"},      {"image/gif", "gif"},
      {"video/mp4", "mp4"},         {"video/webm", "webm"},      {"audio/mpeg", "mp3"},      {"audio/wav", "wav"},
      {"audio/x-wav", "wav"},       {"audio/ogg", "ogg"},        {"audio/flac", "flac"},     {"audio/mp4", "m4a"},
      {"model/gltf-binary", "glb"}, {"model/gltf+json", "gltf"}, {"application/zip", "zip"},
  };
  for (const auto& [name, ext] : table) {
    if (name == type) return std::string(ext);
  }
  return "bin";
}

// Expects the bare type: a value with parameters matches nothing, unlike in extension_for_mime,
// and neither does image/gif.
std::optional<std::string> still_image_extension(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/webp") return "webp";
  if (mime == "image/jpeg") return "jpg";
  return std::nullopt;
}

Status download_owned_resource(const json& entry, const fs::path& target, bool overwrite) {
  return download_owned_resource(read_result_resource(entry), target, overwrite);
}

// Checks come first, then the download goes to a staged file, is converted there if needed, and is
// committed last. An error on the way returns before the commit.
Status download_owned_resource(const ResultResource& entry, const fs::path& target, bool overwrite) {
  if (entry_exists(target) && !overwrite) return Error("output already exists");
  const std::optional<std::string> cdn = entry.owned_url();
  if (!cdn) return Error("result resource has no owned CDN URL");
  const std::string mime = entry.mime_type.value_or("");
  const std::string expected = extension_for_mime(mime);
  std::string suffix = target.has_extension() ? ascii_lower(target.extension().string().substr(1)) : std::string();
  // A suffix that disagrees with the MIME type is accepted only if conversion can settle it:
  // image/webp may be saved as .png, but video/mp4 as .webm is refused.
  const bool may_reencode =
      mime.starts_with("image/") && (suffix == "png" || suffix == "webp" || suffix == "jpg" || suffix == "jpeg");
  if (suffix != expected && !(suffix == "jpeg" && expected == "jpg") && !may_reencode) {
    return Error("output suffix ." + suffix + " does not match result MIME " + mime + "; use ." + expected +
                 " or tasks download");
  }
  TRY(create_parent_dir(target));
  fs::path parent = target.parent_path();
  TRY_ASSIGN(UniqueFd dir, open_output_directory(parent));
  TRY_ASSIGN(StagedDownload staged, StagedDownload::create(dir.get(), target.filename().string(), target));
  TRY(fetch_into(staged, *cdn, "result", Digest::none));
  // The downloaded bytes decide, not the declared MIME type. This runs even when suffix and MIME
  // agree, so a WebP body labelled image/png still becomes a real PNG in a .png file.
  if (may_reencode) {
    TRY_ASSIGN(local::ImageFormat wanted, local::image_format_from_extension(target));
    TRY_ASSIGN(auto head, local::read_file_head(staged.temp_path(), 64));
    auto found = local::sniff_image_format(head);
    if (!found) return Error("The image format could not be determined");
    if (*found != wanted) {
      TRY_ASSIGN(local::RgbaImage image, local::load_static_image(staged.temp_path().string()));
      if (wanted == local::ImageFormat::Jpeg) {
        // Pixels are RGBA bytes, so alpha sits at 3, 7, 11 and so on. A single value below 255
        // refuses the conversion, as JPEG has no alpha channel.
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
          if (image.pixels[i] != 255) return Error("JPEG cannot preserve result transparency; use PNG or WebP");
        }
      }
      TRY_ASSIGN(auto encoded, local::encode_image(wanted, image));
      // The downloaded bytes must go before the encoded ones are written, or the file would hold
      // more than the new image.
      TRY(staged.truncate());
      TRY(staged.write(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size())));
    }
  }
  return staged.commit(overwrite);
}

Status write_results_manifest(const fs::path& path, std::string_view id_member, std::string_view id,
                              const json& entries) {
  // Plain json sorts its keys, which would put file first, so each entry is rebuilt in an ordered
  // object from the fixed key list.
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  manifest[std::string(id_member)] = std::string(id);
  // Entries keep the member order of the record: resourceId, mimeType, file, status.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
    for (const char* key : {"resourceId", "mimeType", "file", "status"}) {
      // The entry is const, and operator[] on a const object requires the key to exist, hence the
      // contains test.
      if (entry.contains(key)) ordered[key] = entry[key];
    }
    files.push_back(std::move(ordered));
  }
  manifest["files"] = std::move(files);
  return platform::write_json_atomic(path, manifest);
}

// Returns either a file path with null entries, for one ordinary result outside directory mode, or
// a directory path with the manifest entries. The caller tells them apart by whether files is
// null.
Result<OwnedResults> deliver_owned_results(const platform::ApiClient& client, const json& object,
                                           const DownloadTarget& target, ResultKind kind) {
  const KindWords words = words_for(kind);
  std::optional<std::string> id_member;
  std::optional<std::vector<ResultResource>> resources;
  bool done = false;
  // One status rule everywhere: what a wait accepts, delivery accepts.
  if (kind == ResultKind::task) {
    GenerationTask task = read_generation_task(object);
    id_member = std::move(task.id);
    done = classify_task_status(task) == StatusClass::succeeded;
    resources = std::move(task.result_resources);
  } else {
    MediaJob job = read_media_job(object);
    id_member = std::move(job.id);
    done = classify_media_job_status(job) == StatusClass::succeeded;
    resources = std::move(job.result_resources);
  }
  if (!id_member) return Error("result has no ID");
  const std::string id = *id_member;
  if (!done) return Error(words.word + " " + id + " is not completed");
  if (!resources || resources->empty()) {
    return Error(words.word + " " + id +
                 " has no owned media resources; query task before retrying, never regenerate to recover a download");
  }
  const std::vector<ResultResource>& results = *resources;
  // Used only when no output is given; the random UUID keeps repeated runs from colliding.
  const std::string uuid_name = "output/" + target.name_prefix + "-" + uuid_v4();
  auto recover_with = [&] {
    return words.word + " " + id + "; recover with " + words.recovery + " " + id + " --output-dir NEW_DIRECTORY";
  };

  fs::path dir;
  if (target.directory_mode == DirectoryMode::yes) {
    dir = target.output ? *target.output : fs::path(uuid_name);
  } else if (results.size() == 1 && !results[0].is_file_group()) {
    fs::path file = target.output ? *target.output
                                  : fs::path(uuid_name + "." + extension_for_mime(results[0].mime_type.value_or("")));
    TRY(download_owned_resource(results[0], file, target.overwrite).with_context(recover_with));
    return OwnedResults{std::move(file), nullptr};
  } else {
    // An output meant for one file still works for several results or a group: out.png turns into
    // the directory out.results.
    dir = target.output ? results_dir_for(*target.output) : fs::path(uuid_name);
  }

  if (entry_exists(dir)) {
    return Error(words.word + " " + id + ": result directory already exists; choose a new directory");
  }
  TRY(create_parent_dir(dir));
  TRY(create_new_dir(dir));
  // Entries, names and results share one index, so the download loop can update the record of the
  // result it is handling. Names count from 1: the first PNG is result-1.png.
  json entries = json::array();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ResultResource& result = results[i];
    const std::string n = std::to_string(i + 1);
    std::string name;
    if (result.is_file_group()) {
      name = "result-" + n + "-group";
    } else {
      name = "result-" + n + "." + extension_for_mime(result.mime_type.value_or(""));
    }
    auto resource_id = result.owned_id();
    json entry = json::object();
    entry["resourceId"] = resource_id ? json(*resource_id) : json(nullptr);
    entry["mimeType"] = result.given("mimeType");
    entry["file"] = name;
    entry["status"] = "pending";
    entries.push_back(std::move(entry));
    names.push_back(std::move(name));
  }
  const fs::path manifest = dir / "manifest.json";
  // Once the directory exists a repeated command stops at it, and a manifest that could not be
  // written records nothing to go on: the recovery is a download into a new directory.
  auto save = [&] { return write_results_manifest(manifest, words.id_member, id, entries).with_context(recover_with); };
  // Written with everything still pending, so even an interruption during the first download
  // leaves a list of what was expected.
  TRY(save());
  const Progress progress("download results of " + words.word + " " + id);
  for (std::size_t i = 0; i < results.size(); ++i) {
    progress.items("results", i, results.size());
    const ResultResource& result = results[i];
    Status delivered = ok_status();
    if (result.is_file_group()) {
      auto group_id = result.owned_id();
      if (!group_id) {
        delivered = Error("file group has no resource ID");
      } else {
        auto group = download_file_group(client, *group_id, dir / names[i]);
        if (!group) delivered = std::move(group).error();
      }
    } else {
      delivered = download_owned_resource(result, dir / names[i], false);
    }
    // The first failure ends the delivery. With three results and the second failing, the manifest
    // reads downloaded, failed, pending. If that save fails too, its error is returned instead of
    // the download's.
    if (!delivered) {
      entries[i]["status"] = "failed";
      TRY(save());
      return std::move(delivered).error().context(words.word + " " + id + "; partial delivery recorded in " +
                                                  manifest.string());
    }
    entries[i]["status"] = "downloaded";
    TRY(save());
  }
  return OwnedResults{std::move(dir), std::move(entries)};
}

Result<fs::path> deliver_task_results(const platform::ApiClient& client, const json& task,
                                      const DownloadTarget& target) {
  TRY_ASSIGN(OwnedResults results, deliver_owned_results(client, task, target, ResultKind::task));
  return std::move(results.path);
}

// The returned path is a file or a directory depending on the results, so callers should not
// assume it equals the output they passed.
Result<fs::path> deliver_media_job_results(const platform::ApiClient& client, const json& job,
                                           std::optional<fs::path> output, bool overwrite,
                                           DirectoryMode directory_mode) {
  TRY_ASSIGN(OwnedResults results,
             deliver_owned_results(client, job, DownloadTarget{std::move(output), overwrite, directory_mode, "media"},
                                   ResultKind::media_job));
  return std::move(results.path);
}

}  // namespace tandrel::delivery
