#include "delivery/local_delivery.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "cli/option_groups.hpp"
#include "common/file_group_path.hpp"
#include "common/hash.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "delivery/references.hpp"
#include "local/image_codec.hpp"
#include "local/local_image.hpp"
#include "platform/file_lock.hpp"
#include "platform/profiles.hpp"
#include "platform/transport.hpp"
#include "public_output.hpp"

namespace tandrel::delivery {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::uint64_t kMaxChunkSize = 67108864;
constexpr std::size_t kHashBlock = 8192;

std::chrono::milliseconds millis(const cli::Duration& d) { return std::chrono::milliseconds(d.total_millis()); }

// An open file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return os_error(ec.value());
  return out;
}

// Reads exactly `size` bytes at the current position; a short file is an I/O error.
Status read_exact(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return Error("failed to fill whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

Result<std::string> read_file_bytes(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_os_error();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Width and height from the image header; the format is recognised from the content first.
Result<ordered_json> image_metadata(const fs::path& path) {
  TRY_ASSIGN(std::string bytes, read_file_bytes(path));
  std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::optional<local::ImageFormat> format =
      local::sniff_image_format(view.first(std::min<std::size_t>(view.size(), 64)));
  if (!format) {
    TRY_ASSIGN(local::ImageFormat by_extension, local::image_format_from_extension(path));
    format = by_extension;
  }
  TRY_ASSIGN(local::ImageHeader header, local::read_image_header(*format, view));
  ordered_json meta = ordered_json::object();
  meta["width"] = header.width;
  meta["height"] = header.height;
  return meta;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Lower case by the Unicode mapping of the C.UTF-8 locale, independent of the process locale.
std::string unicode_lower(const std::string& text) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return ascii_lower(text);
  std::mbstate_t in{};
  std::string out;
  const char* p = text.data();
  const char* end = p + text.size();
  locale_t previous = uselocale(utf8);
  while (p < end) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &in);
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

bool path_inside(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (c == child.end() || *c != *r) return false;
  }
  return true;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Waits until an uploaded resource is usable, with the delivery's interval, time-out and seams.
Status wait_for_local_resource(const platform::ApiClient& client, const std::string& resource_id, const WaitRule& rule,
                               const WaitSeams& seams) {
  TRY(wait_for_resource(client, resource_id, rule.poll_interval, rule.timeout,
                        ResourceWaitSeams{seams.clock, seams.sleeper}));
  return ok_status();
}

json pending_delivery() {
  return json{{"status", "pending"},
              {"reason", "local_upload_or_admission_pending"},
              {"nodeIds", json::array()},
              {"resourceIds", json::array()}};
}

std::string upload_path(const std::string& segment) { return "/api/v1/resources/chunk-uploads/" + segment; }

struct Engine {
  const platform::ApiContext& api;
  const PersistedOperation& operation;
  const WaitRule& rule;
  const WaitSeams& seams;
  Manifest manifest;

  Status record() { return record_receipt_artifacts(operation, manifest); }

  Status open_session(Artifact& a) {
    const std::string name = fs::path(a.path).filename().string();
    if (name.empty() || !is_valid_utf8(name)) return Error("invalid artifact name");
    json body{{"fileName", name},    {"mimeType", a.mime}, {"type", a.kind},
              {"sizeBytes", a.size}, {"source", "canvas"}, {"destination", "uploads"}};
    TRY_ASSIGN(json data,
               platform::request_api_data(api.client, platform::HttpMethod::Post, "/api/v1/resources/chunk-uploads",
                                          body, "initialize local artifact upload"));
    const json* id = member(data, "uploadId");
    bool id_ok = id && id->is_string() && !id->get_ref<const std::string&>().empty();
    if (id_ok) {
      for (char c : id->get_ref<const std::string&>()) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') id_ok = false;
      }
    }
    if (!id_ok) return Error("invalid upload ID");
    const json* chunk = member(data, "chunkSize");
    if (!chunk || !chunk->is_number_unsigned() || chunk->get<std::uint64_t>() < 1 ||
        chunk->get<std::uint64_t>() > kMaxChunkSize) {
      return Error("invalid upload chunk size");
    }
    a.upload_id = id->get<std::string>();
    a.chunk_size = chunk->get<std::uint64_t>();
    return record();
  }

  Status upload_parts(Artifact& a, const std::string& segment, std::uint64_t parts) {
    Fd fd(::open(a.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_os_error();
    const std::uint64_t chunk = *a.chunk_size;
    if (a.uploaded_parts < parts) {
      if (::lseek(fd.get(), static_cast<off_t>(a.uploaded_parts * chunk), SEEK_SET) < 0) {
        return last_os_error();
      }
    }
    std::string buffer;
    for (std::uint64_t n = a.uploaded_parts + 1; n <= parts; ++n) {
      const std::uint64_t offset = (n - 1) * chunk;
      const std::uint64_t length = std::min(chunk, a.size - offset);
      buffer.resize(static_cast<std::size_t>(length));
      TRY(read_exact(fd.get(), buffer.data(), buffer.size()));
      TRY_ASSIGN(json answer, platform::call_api_raw(api.client, platform::HttpMethod::Put,
                                                     upload_path(segment) + "/parts/" + std::to_string(n), buffer,
                                                     "application/octet-stream"));
      TRY(platform::unwrap_api_envelope(answer, "upload local artifact part"));
      a.uploaded_parts = n;
      TRY(record());
    }
    TRY_ASSIGN(auto hashed, hash_local_artifact(a.path));
    if (hashed.first != a.size || hashed.second != a.sha256) {
      a.uploaded_parts = 0;
      TRY(record());
      return Error("artifact changed during upload; original receipt preserved");
    }
    a.completing = true;
    return record();
  }

  Status complete(Artifact& a, const std::string& segment, std::uint64_t parts) {
    json part_list = json::array();
    for (std::uint64_t n = 1; n <= parts; ++n) part_list.push_back(n);
    json body{{"parts", std::move(part_list)},
              {"sizeBytes", a.size},
              {"sha256", a.sha256},
              {"source", "canvas"},
              {"destination", "uploads"},
              {"metadata", a.metadata ? json::parse(*a.metadata, nullptr, false) : json(nullptr)}};
    TRY_ASSIGN(json data,
               platform::request_api_data(api.client, platform::HttpMethod::Post, upload_path(segment) + "/complete",
                                          body, "complete local artifact upload"));
    const json* id = member(data, "id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return Error("completed upload missing resource ID");
    }
    a.resource_id = id->get<std::string>();
    return record();
  }

  Status upload(Artifact& a) {
    if (!a.upload_id) TRY(open_session(a));
    if (!a.upload_id) return Error("missing upload ID");
    if (!a.chunk_size || *a.chunk_size < 1 || *a.chunk_size > kMaxChunkSize) {
      return Error("invalid saved chunk size");
    }
    TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(*a.upload_id));
    const std::uint64_t parts = (a.size + *a.chunk_size - 1) / *a.chunk_size;
    if (!a.completing) TRY(upload_parts(a, segment, parts));
    return complete(a, segment, parts);
  }

  Status accept(std::size_t index) {
    Artifact& a = manifest.files[index];
    const std::string attachment = canvas_attachment_path(operation.project_id, a.operation_id);
    if (a.admitted) {
      TRY_ASSIGN(json data, platform::request_api_data(api.client, platform::HttpMethod::Post, attachment + "/retry",
                                                       json::object(), "retry local artifact append"));
      return check_local_attachment_identity(data, operation.project_id, a.operation_id);
    }
    json body{{"operationId", a.operation_id}};
    if (!manifest.file_group) {
      if (!a.resource_id) return Error("missing local resource");
      TRY(wait_for_local_resource(api.client, *a.resource_id, rule, seams));
      body["resourceId"] = *a.resource_id;
    } else {
      json group = json::parse(*manifest.file_group, nullptr, false);
      json& members = group["files"];
      for (std::size_t j = 0; j < members.size() && j < manifest.files.size(); ++j) {
        const Artifact& m = manifest.files[j];
        if (!m.resource_id) return Error("missing local resource");
        TRY(wait_for_local_resource(api.client, *m.resource_id, rule, seams));
        if (members[j].is_object()) {
          members[j]["resourceId"] = *m.resource_id;
          members[j]["mimeType"] = m.mime;
          members[j]["sha256"] = m.sha256;
        }
      }
      body["resourceId"] = a.resource_id ? json(*a.resource_id) : json(nullptr);
      body["fileGroup"] = std::move(group);
    }
    TRY_ASSIGN(json data, platform::request_api_data(api.client, platform::HttpMethod::Post,
                                                     canvas_api_path(operation.project_id) + "/attachments", body,
                                                     "accept local artifact"));
    TRY(check_local_attachment_identity(data, operation.project_id, a.operation_id));
    if (manifest.file_group) {
      for (Artifact& m : manifest.files) m.admitted = true;
    } else {
      a.admitted = true;
    }
    return record();
  }

  Result<json> status_once(const std::optional<std::size_t>& entry, std::string& overall, bool& all_admitted) {
    json items = json::array();
    json resource_ids = json::array();
    json node_ids = json::array();
    bool any_failed = false;
    bool any_pending = false;
    all_admitted = true;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      const Artifact& a = manifest.files[i];
      if (!a.admitted) all_admitted = false;
      if (a.resource_id) resource_ids.push_back(*a.resource_id);
      json item{{"path", a.path},
                {"type", a.kind},
                {"sha256", a.sha256},
                {"resourceId", a.resource_id ? json(*a.resource_id) : json(nullptr)}};
      if (entry && *entry != i) {
        item["groupMember"] = true;
        items.push_back(std::move(item));
        continue;
      }
      item["operationId"] = a.operation_id;
      json delivery;
      if (a.admitted) {
        TRY_ASSIGN(json data, platform::request_api_data(api.client, platform::HttpMethod::Get,
                                                         canvas_attachment_path(operation.project_id, a.operation_id),
                                                         "local artifact delivery"));
        TRY(check_local_attachment_identity(data, operation.project_id, a.operation_id));
        const json* d = member(data, "delivery");
        delivery = d ? *d : json(nullptr);
        if (const json* nodes = member(delivery, "nodeIds"); nodes && nodes->is_array()) {
          for (const json& n : *nodes) node_ids.push_back(n);
        }
      } else {
        delivery = pending_delivery();
      }
      const json* status = member(delivery, "status");
      if (!status || !status->is_string() || (*status != "delivered" && *status != "pending" && *status != "failed")) {
        return Error("invalid local delivery state");
      }
      if (*status == "failed") any_failed = true;
      if (*status == "pending") any_pending = true;
      item["delivery"] = std::move(delivery);
      items.push_back(std::move(item));
    }
    overall = any_failed ? "failed" : any_pending ? "pending" : "delivered";
    return json{
        {"items", std::move(items)},
        {"delivery",
         json{{"status", overall}, {"resourceIds", std::move(resource_ids)}, {"nodeIds", std::move(node_ids)}}}};
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Contexts

Result<std::optional<LocalDeliveryContext>> open_local_delivery(const cli::LocalArgs& args) {
  if (args.canvas.no_attach) return std::optional<LocalDeliveryContext>{};
  TRY_ASSIGN(platform::ApiContext api,
             platform::open_api_context(platform::SessionOptions{args.session.session_file, args.session.api.api_url}));
  TRY_ASSIGN(CanvasTarget target, resolve_resource_type_target(args.canvas, api, {"image"}));
  WaitRule rule{args.wait, millis(args.poll_interval), millis(args.timeout)};
  return std::optional<LocalDeliveryContext>(
      LocalDeliveryContext{std::move(api), std::move(target), rule, WaitSeams{}});
}

Result<std::optional<LocalDeliveryContext>> open_default_local_delivery(const cli::SessionArgs& session,
                                                                        const cli::CanvasArgs& canvas,
                                                                        const std::vector<std::string>& types) {
  if (canvas.no_attach) return std::optional<LocalDeliveryContext>{};
  TRY_ASSIGN(platform::ApiContext api,
             platform::open_api_context(platform::SessionOptions{session.session_file, session.api.api_url}));
  TRY_ASSIGN(CanvasTarget target, resolve_resource_type_target(canvas, api, types));
  WaitRule rule{false, std::chrono::seconds(2), std::chrono::seconds(120)};
  return std::optional<LocalDeliveryContext>(
      LocalDeliveryContext{std::move(api), std::move(target), rule, WaitSeams{}});
}

Result<std::optional<LocalDeliveryContext>> open_file_group_delivery(const cli::SessionArgs& session,
                                                                     const cli::CanvasArgs& canvas,
                                                                     const std::vector<std::string>& types) {
  TRY_ASSIGN(std::optional<LocalDeliveryContext> context, open_default_local_delivery(session, canvas, types));
  if (context) TRY(require_file_group_delivery(context->target.local_file_groups));
  return context;
}

// ---------------------------------------------------------------------------------------------
// Hashing and MIME types

Result<std::pair<std::uint64_t, std::string>> hash_local_artifact(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_os_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
    return Error("local artifact must be a nonempty regular file");
  }
  Sha256 sha;
  std::uint64_t count = 0;
  char buffer[kHashBlock];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    sha.update(buffer, static_cast<std::size_t>(n));
    count += static_cast<std::uint64_t>(n);
  }
  if (count != static_cast<std::uint64_t>(st.st_size)) return Error("local artifact changed while hashing");
  return std::make_pair(count, sha.finish_hex());
}

std::string guess_mime_type(const fs::path& path) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"},         {"tif", "image/tiff"},        {"tiff", "image/tiff"},
      {"avif", "image/avif"}, {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},      {"tga", "image/x-tga"},
      {"ktx2", "image/ktx2"}, {"glb", "model/gltf-binary"}, {"gltf", "model/gltf+json"},  {"obj", "model/obj"},
      {"mtl", "model/mtl"},   {"stl", "model/stl"},         {"json", "application/json"}, {"zip", "application/zip"},
      {"txt", "text/plain"},  {"mp4", "video/mp4"},         {"webm", "video/webm"},       {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
  };
  std::string ext = path.extension().string();
  if (ext.size() > 1) {
    ext = ascii_lower(ext.substr(1));
    for (const auto& [e, mime] : kTable) {
      if (ext == e) return mime;
    }
  }
  return "application/octet-stream";
}

// ---------------------------------------------------------------------------------------------
// Delivery

Result<std::optional<json>> deliver_local_files(const std::optional<LocalDeliveryContext>& context,
                                                const std::vector<LocalFile>& files) {
  return deliver_local_artifacts(context, files, std::nullopt);
}

Result<std::optional<json>> deliver_local_artifacts(const std::optional<LocalDeliveryContext>& context,
                                                    const std::vector<LocalFile>& files,
                                                    const std::optional<ordered_json>& file_group) {
  if (!context) return std::optional<json>{};
  std::size_t limit = 2000;
  if (file_group) {
    TRY(require_file_group_delivery(context->target.local_file_groups));
    limit = 4096;
  }
  if (files.empty() || files.size() > limit) {
    return Error("canvas delivery requires 1 to " + std::to_string(limit) +
                 " local artifacts; local files are preserved");
  }
  const std::string operation_id = random_operation_id();
  Manifest manifest;
  if (file_group) manifest.file_group = file_group->dump();
  const ordered_json* group_files = nullptr;
  if (file_group && file_group->is_object()) {
    auto it = file_group->find("files");
    if (it != file_group->end() && it->is_array()) group_files = &*it;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    TRY_ASSIGN(fs::path path, canonical_path(files[i].path));
    TRY_ASSIGN(auto hashed, hash_local_artifact(path));
    Artifact a;
    a.path = path.string();
    a.kind = files[i].kind;
    a.size = hashed.first;
    a.sha256 = hashed.second;
    a.operation_id = "local-" + sha256_hex(operation_id + ":" + std::to_string(i)).substr(0, 48);
    if (a.kind == "image") {
      TRY_ASSIGN(ordered_json meta, image_metadata(path));
      a.metadata = meta.dump();
    }
    a.mime = guess_mime_type(path);
    if (group_files && i < group_files->size()) {
      const ordered_json& m = (*group_files)[i];
      if (m.is_object() && m.contains("mimeType") && m["mimeType"].is_string()) {
        a.mime = m["mimeType"].get<std::string>();
      }
    }
    manifest.files.push_back(std::move(a));
  }
  TRY_ASSIGN(PersistedOperation operation,
             save_delivery_receipt(context->target, std::nullopt, operation_id, "local", manifest));
  Result<json> result = upload_local_artifacts(context->api, operation, true, context->rule, context->seams);
  if (!result) {
    return std::move(result).error().context(
        "local files are preserved; resume upload/append with canvas operation retry --operation-id " + operation_id +
        "; do not rerun processing");
  }
  Status checked = check_delivery_status(*result, context->rule.wait);
  if (!checked) {
    TRY(print_json(json{{"canvas", *result}}));
    return std::move(checked).error();
  }
  print_notice("Local artifacts canvas delivery " + operation.project_id + ": " +
               (*result)["delivery"]["status"].dump() + "; recover with canvas operation get --operation-id " +
               operation_id + "\n");
  return std::optional<json>(std::move(*result));
}

std::string canvas_attachment_path(std::string_view project_id, std::string_view operation_id) {
  return "/api/v1/projects/" + platform::form_urlencode(project_id) + "/canvas/attachments/" +
         platform::form_urlencode(operation_id);
}

Status check_local_attachment_identity(const json& answer, std::string_view project_id, std::string_view operation_id) {
  const json* version = member(answer, "schemaVersion");
  const json* project = member(answer, "projectId");
  const json* op = member(answer, "operationId");
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1 || !project ||
      !project->is_string() || *project != project_id || !op || !op->is_string() || *op != operation_id) {
    return Error("local canvas response identity mismatch");
  }
  return ok_status();
}

Result<std::optional<std::size_t>> find_group_receipt_entry(const Manifest& manifest) {
  if (!manifest.file_group) return std::optional<std::size_t>{};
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

Result<json> upload_local_artifacts(const platform::ApiContext& api, const PersistedOperation& operation, bool resume,
                                    const WaitRule& rule, const WaitSeams& seams) {
  fs::path work = operation.receipt_path;
  work.replace_extension("local-work");
  TRY_ASSIGN(platform::LockGuard work_lock, platform::lock_file_for_update(work));
  TRY_ASSIGN(Receipt receipt, load_receipt(operation.receipt_path));
  if (receipt.kind != "local" || receipt.project_id != operation.project_id ||
      receipt.operation_id != operation.operation_id) {
    return Error("local receipt identity mismatch");
  }
  if (!receipt.local_artifacts) {
    return Error("local artifact manifest was not saved; original local files are preserved");
  }
  Engine engine{api, operation, rule, seams, std::move(*receipt.local_artifacts)};
  TRY_ASSIGN(std::optional<std::size_t> entry, find_group_receipt_entry(engine.manifest));

  if (resume) {
    for (const Artifact& a : engine.manifest.files) {
      if (a.resource_id || a.completing) continue;
      TRY_ASSIGN(auto hashed, hash_local_artifact(a.path));
      if (hashed.first != a.size || hashed.second != a.sha256) {
        return Error("local artifact changed since receipt creation: " + a.path +
                     "; restore the original file before retry");
      }
    }
    for (std::size_t i = 0; i < engine.manifest.files.size(); ++i) {
      if (!engine.manifest.files[i].resource_id) TRY(engine.upload(engine.manifest.files[i]));
      if (!engine.manifest.file_group) TRY(engine.accept(i));
    }
    if (entry) TRY(engine.accept(*entry));
  }

  const SteadyTime start = seams.clock_or_system().now();
  const SteadyTime deadline = saturating_deadline(start, rule.timeout);
  json status;
  for (;;) {
    std::string overall;
    bool all_admitted = false;
    TRY_ASSIGN(status, engine.status_once(entry, overall, all_admitted));
    if (rule.wait && overall == "pending" && seams.clock_or_system().now() < deadline && all_admitted) {
      sleep_until_next_poll(seams, deadline, rule.poll_interval);
      continue;
    }
    break;
  }
  TRY_ASSIGN(std::optional<std::string> url, platform::project_web_url(operation.project_id));
  json result{{"schemaVersion", 1},
              {"operationId", operation.operation_id},
              {"projectId", operation.project_id},
              {"apiOrigin", api.client.base_url},
              {"projectUrl", url ? json(*url) : json(nullptr)},
              {"receiptPath", operation.receipt_path.string()},
              {"kind", "local"},
              {"items", std::move(status["items"])},
              {"delivery", std::move(status["delivery"])},
              {"billing", json{{"status", "not_applicable"}}}};
  work_lock.release();
  return result;
}

// ---------------------------------------------------------------------------------------------
// File groups

Result<std::optional<json>> validate_file_group(const std::optional<LocalDeliveryContext>& context,
                                                const fs::path& output_dir, ordered_json group) {
  if (!context) return std::optional<json>{};
  TRY_ASSIGN(fs::path root, canonical_path(output_dir));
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
    if (!seen.insert(unicode_lower(path)).second) return Error("duplicate file group path");
    TRY(check_file_group_path(path));
    TRY_ASSIGN(fs::path file, canonical_path(root / path));
    if (!path_inside(file, root)) return Error("file group member escapes output directory");
    if (!m.contains("role") || !m["role"].is_string() || m["role"].get_ref<const std::string&>().empty()) {
      return Error("file group member missing role");
    }
    std::string mime =
        m.contains("mimeType") && m["mimeType"].is_string() ? m["mimeType"].get<std::string>() : guess_mime_type(file);
    m["mimeType"] = mime;
    const bool is_entry = path == entry_path;
    has_entry = has_entry || is_entry;
    std::string kind = is_entry ? (model ? "model3d" : "image") : (mime.rfind("image/", 0) == 0 ? "image" : "file");
    TRY_ASSIGN(auto hashed, hash_local_artifact(file));
    m["sha256"] = hashed.second;
    m.erase("resourceId");
    members.push_back(LocalFile{file.string(), std::move(kind)});
  }
  if (!has_entry) return Error("file group entry does not exist");
  const ordered_json& files = group["files"];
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
  return deliver_local_artifacts(context, members, group);
}

// ---------------------------------------------------------------------------------------------
// The session handed to the local image commands

namespace {

class CanvasLocalSession : public local::LocalDeliverySession {
 public:
  explicit CanvasLocalSession(LocalDeliveryContext context) : context_(std::move(context)) {}
  Result<std::string> deliver(const std::vector<local::LocalArtifact>& artifacts) override {
    std::vector<LocalFile> files;
    files.reserve(artifacts.size());
    for (const local::LocalArtifact& a : artifacts) files.push_back(LocalFile{a.path, a.kind});
    TRY_ASSIGN(std::optional<json> result, deliver_local_files(context_, files));
    return result ? result->dump() : std::string("null");
  }
  Status require_file_groups() override {
    return require_file_group_delivery(context_ && context_->target.local_file_groups);
  }
  Result<std::string> deliver_file_group(const std::string& directory, const std::string& manifest_json) override {
    ordered_json manifest = ordered_json::parse(manifest_json, nullptr, false);
    if (manifest.is_discarded()) return Error("invalid file group");
    TRY_ASSIGN(std::optional<json> result, validate_file_group(context_, directory, std::move(manifest)));
    return result ? result->dump() : std::string("null");
  }

 private:
  std::optional<LocalDeliveryContext> context_;
};

}  // namespace

Result<std::shared_ptr<local::LocalDeliverySession>> local_delivery_session(
    std::optional<LocalDeliveryContext> context) {
  if (!context) return Error("canvas delivery is disabled by --no-attach");
  return std::shared_ptr<local::LocalDeliverySession>(std::make_shared<CanvasLocalSession>(std::move(*context)));
}

local::LocalDeliveryArgs local_delivery_args(const cli::LocalArgs& args) {
  local::LocalDeliveryArgs out;
  out.no_attach = args.canvas.no_attach;
  out.open = [args]() -> Result<std::shared_ptr<local::LocalDeliverySession>> {
    TRY_ASSIGN(std::optional<LocalDeliveryContext> context, open_local_delivery(args));
    return local_delivery_session(std::move(context));
  };
  return out;
}

local::LocalDeliveryArgs default_local_delivery_args(const cli::SessionArgs& session, const cli::CanvasArgs& canvas,
                                                     std::vector<std::string> types) {
  local::LocalDeliveryArgs out;
  out.no_attach = canvas.no_attach;
  out.open = [session, canvas, types]() -> Result<std::shared_ptr<local::LocalDeliverySession>> {
    TRY_ASSIGN(std::optional<LocalDeliveryContext> context, open_default_local_delivery(session, canvas, types));
    return local_delivery_session(std::move(context));
  };
  return out;
}

}  // namespace tandrel::delivery
