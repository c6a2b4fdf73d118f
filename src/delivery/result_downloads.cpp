/*
 * Finds the URLs of results in task records and fetches them from the CDN into files. A single
 * file passes from download_output through download_to_file and download_to_file_at to fetch_into,
 * which writes the body to a staged file in blocks; the file is committed only after the status
 * and any digest have been checked. Animation frames take another path: each body is held in
 * memory until its extension is known, then stored in a temporary directory that becomes the
 * output directory once all frames are there. Both paths send their requests through cdn_get.
 */
#include "delivery/result_downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>  // renameat2
#include <memory>
#include <system_error>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "common/staged_directory.hpp"
#include "delivery/download_staging.hpp"
#include "delivery/task_records.hpp"
#include "local/image_codec.hpp"
#include "platform/http_client.hpp"

namespace tandrel::delivery {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view text) { return trim_ascii_space(text).empty(); }

// The CDN is reached with plain GETs: no API headers and no token, its own time-out and redirect
// rule. The body goes to `write` piece by piece.
Result<platform::HttpResponse> cdn_get(platform::HttpClient& client, const std::string& url,
                                       const std::function<Status(std::string_view)>& write,
                                       const Progress* progress = nullptr) {
  platform::HttpRequest request;
  request.url = url;
  request.timeout = kDownloadTimeout;
  request.max_redirects = kMaxDownloadRedirects;
  request.sink = write;
  request.receive_block = kDownloadBlock;
  // The callback keeps the bare pointer, so the Progress object must live until perform() returns.
  // An unwatched one costs no callback at all.
  if (progress != nullptr && progress->watched()) {
    request.on_progress = [progress](const platform::TransferCounts& counts) {
      std::optional<std::uint64_t> total;
      // A total of 0 is taken as unknown and passed on as an empty optional.
      if (counts.receive_total > 0) total = counts.receive_total;
      progress->bytes(counts.received, total);
    };
  }
  return client.perform(request);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Result URLs

std::optional<std::string> result_entry_url(const json& entry) { return read_result_resource(entry).entry_url(); }

std::vector<std::string> result_urls(const GenerationTask& task) {
  std::vector<std::string> urls;
  // A non-empty resource list decides alone. Entries without an owned URL are skipped, and if none
  // has one the answer is empty; the URLs in task.result are not consulted.
  if (task.result_resources && !task.result_resources->empty()) {
    for (const ResultResource& entry : *task.result_resources) {
      if (auto cdn = entry.owned_url()) urls.push_back(std::move(*cdn));
    }
    return urls;
  }
  if (!task.result || !task.result->urls) return urls;
  for (const ResultResource& entry : *task.result->urls) {
    if (auto url = entry.entry_url()) urls.push_back(std::move(*url));
  }
  return urls;
}

std::vector<std::string> result_urls(const json& task) { return result_urls(read_generation_task(task)); }

std::optional<std::string> first_result_url(const json& task) {
  auto urls = result_urls(task);
  if (urls.empty()) return std::nullopt;
  return urls.front();
}

std::vector<std::pair<std::string, std::optional<std::string>>> list_result_downloads(const GenerationTask& task) {
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  if (task.result_resources) {
    for (const ResultResource& entry : *task.result_resources) {
      auto url = entry.entry_url();
      if (!url) continue;
      // A blank resourceId names no resource; only a missing one falls back to id.
      const std::optional<std::string>& named = entry.resource_id ? entry.resource_id : entry.id;
      std::optional<std::string> id;
      if (named && !is_blank(*named)) id = *named;
      pairs.emplace_back(std::move(*url), std::move(id));
    }
  }
  // This also runs when resources exist but none has an entry URL. result_urls then applies its
  // own choice of source, and the pairs carry no IDs.
  if (pairs.empty()) {
    for (auto& url : result_urls(task)) pairs.emplace_back(std::move(url), std::nullopt);
  }
  return pairs;
}

std::vector<std::pair<std::string, std::optional<std::string>>> list_result_downloads(const json& task) {
  return list_result_downloads(read_generation_task(task));
}

// ---------------------------------------------------------------------------------------------
// Downloads

std::uint64_t unix_time_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the cast, since a negative count would wrap to a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Status create_parent_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare file name such as "a.png" has no parent, so there is nothing to create.
  if (parent.empty()) return ok_status();
  std::error_code ec;
  // Directories that already exist are not an error here.
  fs::create_directories(parent, ec);
  if (ec) return Error(os_error_text(ec.value())).context("create output directory " + parent.string());
  return ok_status();
}

std::string http_status_text(long status) {
  static const std::pair<long, const char*> phrases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  std::string text = std::to_string(status);
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return text + " " + phrase;
  }
  // A code outside the table gives the number alone, such as "418".
  return text;
}

// Fills `staged` but does not commit it, so that the caller can compare the digest first. The
// returned path is left empty for the caller to set.
Result<DownloadedFile> fetch_into(StagedDownload& staged, const std::string& url, const std::string& word,
                                  Digest digest) {
  TRY_ASSIGN(auto client, platform::HttpClient::create());
  std::optional<Sha256> hash;
  if (digest == Digest::sha256) hash.emplace();
  std::uint64_t size = 0;
  // Every byte of every download passes here. libcurl hands the body over in pieces of 16 KiB
  // at most, whatever it received at once, so they are gathered into blocks before each write.
  std::string block;
  block.reserve(kDownloadBlock);
  // The hash and the size advance only after the write has succeeded, so they describe bytes
  // handed to the staged file. Clearing the block lets its reserved memory be used again.
  auto flush = [&]() -> Status {
    TRY(staged.write(block));
    if (hash) hash->update(block);
    size += block.size();
    block.clear();
    return ok_status();
  };
  auto write = [&](std::string_view bytes) -> Status {
    // Flushing before the append keeps the block within its limit. With pieces of 16 KiB, 64 of
    // them fill the block of 1 MiB exactly and the 65th causes the write. A single piece larger
    // than the limit would still be appended whole.
    if (block.size() + bytes.size() > kDownloadBlock) TRY(flush());
    block.append(bytes);
    return ok_status();
  };
  const Progress progress("download " + staged.target().filename().string());
  TRY_ASSIGN(platform::HttpResponse fetch, cdn_get(*client, url, write, &progress).context("download output"));
  // The status is looked at only after perform() has returned, when body bytes may already be in
  // the staged file. Returning here, before any commit, keeps an error page from taking the target
  // name.
  if (fetch.status < 200 || fetch.status > 299) {
    return Error("download " + word + " returned HTTP status " + http_status_text(fetch.status));
  }
  // Writes the last, partly filled block. It has to come before the digest is finished and the
  // size is read, or the tail of the body would be missing from both.
  TRY(flush());
  return DownloadedFile{{}, hash ? hash->finish_hex() : std::string(), size, fetch.content_type};
}

Result<DownloadedFile> download_to_file_at(int dir_fd, const std::string& name, const DownloadRequest& request) {
  TRY_ASSIGN(StagedDownload staged, StagedDownload::create(dir_fd, name, request.target));
  // The body is hashed only when there is a digest to compare with; otherwise the returned sha256
  // is empty.
  TRY_ASSIGN(DownloadedFile file,
             fetch_into(staged, request.url, request.word, request.expected_sha256 ? Digest::sha256 : Digest::none));
  file.path = request.target;
  // The computed digest is lower-case hex, so only the expected one needs folding. A mismatch
  // returns before the commit.
  if (request.expected_sha256 && ascii_lower(*request.expected_sha256) != file.sha256) {
    return Error(std::string(kChecksumMismatch));
  }
  // Without overwrite, the commit is also what refuses a target that appeared while the download
  // was running.
  TRY(staged.commit(request.overwrite == Overwrite::yes));
  return file;
}

Result<DownloadedFile> download_to_file(const DownloadRequest& request) {
  fs::path parent = request.target.parent_path();
  // `dir` owns the descriptor and must stay open for the whole call below, which receives only the
  // raw number.
  TRY_ASSIGN(UniqueFd dir, open_output_directory(parent));
  return download_to_file_at(dir.get(), request.target.filename().string(), request);
}

Result<fs::path> download_output(std::string_view url, const std::optional<fs::path>& output, bool overwrite,
                                 std::string_view word, std::string_view default_extension) {
  fs::path path;
  if (output) {
    path = *output;
  } else {
    // Leading dots are dropped, so ".png" and "png" give the same name.
    std::string_view ext = default_extension;
    while (ext.starts_with('.')) ext.remove_prefix(1);
    const std::string stem = "output/" + std::string(word) + "-" + std::to_string(unix_time_secs());
    // A paid result never fails for a name that an earlier run took in the same second.
    path = stem + "." + std::string(ext);
    // For the word "result" at second 1700000000 with "png", the first try is
    // "output/result-1700000000.png" and the next is "output/result-1700000000-2.png". Only
    // default names are varied like this; a name given by the caller is kept and meets the check
    // below.
    for (int n = 2; entry_exists(path); ++n) {
      path = stem + "-" + std::to_string(n) + "." + std::string(ext);
    }
  }
  // Refuses a taken name before anything is requested from the CDN.
  if (entry_exists(path) && !overwrite) {
    return Error("output file already exists: " + path.string() + " (use --overwrite)");
  }
  // Must come before the download, which opens the parent directory and expects it to exist.
  TRY(create_parent_dir(path));
  DownloadRequest request{std::string(url), path, std::string(word), overwrite ? Overwrite::yes : Overwrite::no,
                          std::nullopt};
  TRY(download_to_file(request));
  return path;
}

// ---------------------------------------------------------------------------------------------
// Animation frames

namespace {

std::optional<std::string> frame_extension_for_type(std::string_view content_type) {
  // Parameters are cut off at the first semicolon, so "image/png; q=1" is read as "image/png". The
  // comparison is exact and case-sensitive; any other spelling gives nothing, and the caller then
  // looks at the bytes.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (media == "image/avif") return "avif";
  if (media == "image/gif") return "gif";
  if (media == "image/jpeg") return "jpg";
  if (media == "image/png") return "png";
  if (media == "image/webp") return "webp";
  return std::nullopt;
}

}  // namespace

fs::path default_animation_directory() {
  // Paid frames never fail for a name that an earlier run took in the same second.
  const std::string stem = "output/animation-" + std::to_string(unix_time_secs());
  fs::path dir = stem;
  for (int n = 2; entry_exists(dir); ++n) dir = stem + "-" + std::to_string(n);
  return dir;
}

// The result is all or nothing: the first frame that fails returns before replace_directory is
// reached, so an existing output directory is still untouched.
Result<fs::path> download_animation_frames(const std::vector<std::string>& urls, const std::optional<fs::path>& output,
                                           bool overwrite) {
  if (urls.empty()) return Error("completed sequence animation task does not contain downloadable frames");
  fs::path dir = output ? *output : default_animation_directory();
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link to a directory is refused
  // below even with overwrite.
  auto status = fs::symlink_status(dir, ec);
  const bool exists = fs::exists(status);
  if (exists && !fs::is_directory(status)) return Error("animation output must be a directory: " + dir.string());
  if (exists && !overwrite) return Error("output directory already exists: " + dir.string() + " (use --overwrite)");
  TRY(create_parent_dir(dir));
  std::string name = dir.filename().string();
  if (name.empty() || name == "." || name == "..") name = "animation";
  const fs::path parent = dir.parent_path();
  fs::path tried;
  // Staging beside the target lets the finished directory be moved in by a rename within the same
  // parent. `tried` receives the attempted path for the error message, as there is no staging
  // object to ask after a failure.
  Result<TemporaryDirectory> staging = TemporaryDirectory::create(parent, TempName::beside(name), 0777, &tried);
  if (!staging) return Error("create temporary output directory " + tried.string() + ": " + staging.error().full());
  const fs::path tmp = staging->path();
  // One client serves all the frames, unlike fetch_into, which creates one for each download.
  TRY_ASSIGN(auto client, platform::HttpClient::create().context("create animation download client"));
  TRY_ASSIGN(UniqueFd tmp_fd, open_output_directory(tmp));
  const Progress progress("download animation frames");
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // Reported before the fetch, so `i` is the number of frames already finished.
    progress.items("frames", i, urls.size());
    const std::string n = std::to_string(i + 1);
    // The whole frame is kept in memory because its file name depends on the extension, which is
    // known only once the answer is complete.
    std::string body;
    auto write = [&](std::string_view bytes) -> Status {
      body.append(bytes);
      return ok_status();
    };
    TRY_ASSIGN(platform::HttpResponse fetch, cdn_get(*client, urls[i], write).context("download animation frame " + n));
    if (fetch.status < 200 || fetch.status > 299) {
      return Error("download animation frame " + n + " returned HTTP status " + http_status_text(fetch.status));
    }
    std::optional<std::string> ext = frame_extension_for_type(fetch.content_type);
    // A type that names no known image format, such as "application/octet-stream", leaves the
    // decision to the first bytes of the body, at most 64 of them.
    if (!ext) {
      auto head = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                std::min<std::size_t>(body.size(), 64));
      auto format = local::sniff_image_format(head);
      if (!format) return Error("detect animation frame format");
      switch (*format) {
        case local::ImageFormat::Png:
          ext = "png";
          break;
        case local::ImageFormat::Jpeg:
          ext = "jpg";
          break;
        case local::ImageFormat::Gif:
          ext = "gif";
          break;
        case local::ImageFormat::WebP:
          ext = "webp";
          break;
        case local::ImageFormat::Avif:
          ext = "avif";
          break;
        default:
          // A format that is recognised but has no extension here fails the whole download, not
          // just this frame.
          return Error(std::string("unsupported animation frame format ") + local::image_format_name(*format));
      }
    }
    char file[32];
    // Four digits are a minimum width: the first frame gives "frame-0001." and the ten-thousandth
    // "frame-10000.". Even a 20-digit number needs only 28 bytes with the terminator, so the
    // buffer of 32 is large enough.
    std::snprintf(file, sizeof file, "frame-%04zu.", i + 1);
    const std::string file_name = std::string(file) + *ext;
    TRY_ASSIGN(StagedDownload staged, StagedDownload::create(tmp_fd.get(), file_name, tmp / file_name));
    TRY(staged.write(body).context("write animation frame " + (tmp / file_name).string()));
    TRY(staged.commit(false).context("write animation frame " + (tmp / file_name).string()));
  }
  // An old directory is moved aside, not deleted, until the new one is in place.
  TRY(replace_directory(tmp, dir, [&](const ReplaceFailure& failure) -> std::optional<Error> {
    // Returning an Error makes the replacement fail with that text, while nullopt lets the failed
    // step pass.
    switch (failure.step) {
      case ReplaceFailure::Step::move_aside:
        return Error("remove existing output directory " + dir.string() + ": " + failure.cause.full());
      case ReplaceFailure::Step::move_in:
        return Error("move temporary animation directory " + tmp.string() + " to " + dir.string() + ": " +
                     failure.cause.full());
      case ReplaceFailure::Step::remove_backup:
        return std::nullopt;  // the frames are in place; an old copy left over harms nothing
    }
    return std::nullopt;
  }));
  // Called only once the new directory is in place. On every earlier return after its creation,
  // `staging` still owns the temporary directory.
  staging->keep();
  return dir;
}

}  // namespace tandrel::delivery
