/*
 * Turns reference options into platform resources and then into JSON entries with URL, ID and
 * size. Typed arguments become ReferenceInput values, check_reference_inputs tests them locally,
 * and resolve_references takes them one at a time: a file is read, measured on request, hashed,
 * and uploaded unless a resource with its digest is found, while a resource ID is polled until it
 * settles. Both routes end in a ResourceRecord from which the entry is built. No state is kept
 * between calls.
 */
#include "delivery/references.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/json_member.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "common/utf8.hpp"
#include "delivery/local_artifact.hpp"
#include "local/image_codec.hpp"
#include "local/image_file.hpp"

#include "common/ascii_text.hpp"

namespace tandrel::delivery {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Invalid UTF-8 sequences become U+FFFD, byte by byte, so the text is always valid UTF-8.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    // A length of 0 means no valid sequence starts here. Advancing by one byte keeps the loop
    // moving and lets it pick up the next valid character: the bytes 'a', 0xFF, 'b' become 'a',
    // U+FFFD, 'b'.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The whole image, read once: the bytes that are hashed are the bytes that are uploaded, so a
// file changed in between can never be uploaded under another file's hash.
Result<std::string> read_image_bytes(const fs::path& path, const std::string& context) {
  TRY_ASSIGN(UniqueFd fd, open_regular_file(path).context(context));
  // Up to the limit and one byte more, to tell a file that grew past it.
  std::string bytes;
  TRY(read_to_end(fd.get(), bytes, kMaxImageUploadBytes).context(context));
  // The limit is inclusive. The size is tested again after reading because check_image_file saw
  // the file at an earlier moment.
  if (bytes.size() > kMaxImageUploadBytes) return Error("image file exceeds the 100 MiB upload limit");
  return bytes;
}

// Builds a form with two parts, the file and then a type field of "image". The CRLF before each
// later delimiter belongs to the delimiter, so the image bytes stay exact, and the trailing "--"
// closes the form. The file name goes between quotes unescaped, so it must come from
// multipart_file_name.
std::string multipart_body(const std::string& boundary, const std::string& file_name, const std::string& mime,
                           std::string_view bytes) {
  std::string body;
  body.reserve(bytes.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + file_name + "\"\r\n";
  body += "Content-Type: " + mime + "\r\n\r\n";
  body.append(bytes);
  body += "\r\n--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"type\"\r\n\r\n";
  body += "image\r\n--" + boundary + "--\r\n";
  return body;
}

// Looks the digest up first and uploads only when no usable match comes back. Either way the
// returned object carries the local digest as sha256; a match is also marked reused.
Result<json> upload_image_bytes(const platform::ApiClient& client, const fs::path& path, std::string bytes) {
  const std::string hash = sha256_hex(bytes);
  TRY_ASSIGN(json found, platform::request_api_data(
                             client, platform::HttpMethod::Get,
                             "/api/v1/resources?type=image&source=upload&sha256=" + hash + "&page=1&pageSize=1",
                             "check existing image resource"));
  const json* items = json_member(found, "items");
  if (items && items->is_array() && !items->empty()) {
    const json& first = items->front();
    const json* id = json_member(first, "id");
    // A platform that ignored the digest filter would hand back some other image; the found
    // resource is taken only when its own digest, where it states one, is the file's.
    const json* sha = json_member(first, "sha256");
    const bool same_bytes = !sha || (sha->is_string() && ascii_lower(sha->get<std::string>()) == hash);
    // A match without a non-blank string ID is no use to later steps, so it falls through to a
    // normal upload instead of failing.
    if (id && id->is_string() && !ascii_trimmed(id->get<std::string>()).empty() && same_bytes) {
      json reused = first;
      reused["sha256"] = hash;
      reused["reused"] = true;
      return reused;
    }
  }
  const std::string boundary = "----tandrel-cli-" + uuid_v4();
  std::string body = multipart_body(boundary, multipart_file_name(path), guess_mime_type(path), bytes);
  bytes = {};
  TRY_ASSIGN(json answer, platform::call_api_raw(client, platform::HttpMethod::Post, "/api/v1/resources/upload",
                                                 std::move(body), "multipart/form-data; boundary=" + boundary));
  TRY_ASSIGN(json data, platform::unwrap_api_envelope(answer, "upload image"));
  const json* id = json_member(data, "id");
  if (!id || !id->is_string()) return Error("upload image did not return a resource ID");
  data["sha256"] = hash;
  return data;
}

// Only id is required, and unknown members are ignored, so extra fields in a server answer do not
// break decoding.
Status read_resource_record(const json_reader::Node& node, ResourceRecord& out) {
  return json_reader::read_record(node, "ResourceRecord", json_reader::UnknownFields::ignore,
                                  {
                                      json_reader::required("id", out.id),
                                      json_reader::optional("type", out.type),
                                      json_reader::optional("mimeType", out.mime_type),
                                      json_reader::optional("status", out.status),
                                      json_reader::optional("metadata", out.metadata),
                                      json_reader::optional("cdnUrl", out.cdn_url),
                                      json_reader::optional("url", out.url),
                                      json_reader::optional("remoteUrl", out.remote_url),
                                      json_reader::optional("width", out.width),
                                      json_reader::optional("height", out.height),
                                  });
}

// A missing dimension becomes an explicit null, so the width and height keys are present in every
// entry resolve_references builds.
json optional_dimension(const std::optional<std::uint32_t>& value) { return value ? json(*value) : json(nullptr); }

// Pixel size taken from the local file, used when the platform's record lacks a width or a height.
struct Measured {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Result<Measured> measure_image(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::span<const std::uint8_t> span(data, bytes.size());
  // The format is recognised from at most 64 leading bytes; the minimum is needed because first()
  // must not ask for more than a shorter file holds.
  const auto format = local::sniff_image_format(span.first(std::min<std::size_t>(span.size(), 64)));
  if (!format) return Error("The image format could not be determined").context("read image dimensions");
  Result<local::ImageHeader> header = local::read_image_header(*format, span);
  if (!header) return std::move(header).error().context("read image dimensions");
  if (header->width == 0 || header->height == 0) return Error("image dimensions must be positive");
  return Measured{header->width, header->height};
}

}  // namespace

// Blankness is tested on a trimmed copy, but the value is stored as typed, so a path with outer
// spaces survives. A single typed reference is enough to make the parsed lists unused, which
// prevents the same option from being counted twice.
Result<std::vector<ReferenceInput>> parse_paired_file_resource_args(std::span<const TypedReference> typed,
                                                                    std::span<const fs::path> files,
                                                                    std::span<const std::string> resources) {
  std::vector<ReferenceInput> out;
  for (const TypedReference& t : typed) {
    if (!t.value) return Error(t.named_by + " requires a value");
    if (ascii_trimmed(*t.value).empty()) return Error(t.named_by + " cannot be empty");
    out.push_back({t.kind, *t.value});
  }
  if (!typed.empty()) return out;
  for (const std::string& r : resources) out.push_back({ReferenceKind::Resource, r});
  for (const fs::path& f : files) out.push_back({ReferenceKind::File, f.string()});
  return out;
}

Result<ResourceRecord> decode_resource_record(const json& data) {
  ResourceRecord record;
  // The JSON is written out as text and read again so that the record reader can apply its field
  // rules. The replace handler turns invalid UTF-8 into U+FFFD; with the default handler dump
  // would throw.
  const std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
  Status read = json_reader::decode_document(
      text, [&](const json_reader::Node& node) { return read_resource_record(node, record); });
  if (!read) return std::move(read).error().context("decode resource response");
  return record;
}

// The first candidate that is not blank wins, in the order CDN URL, URL, remote URL, so a cdnUrl
// of spaces does not hide a usable url.
std::string resource_download_url(const ResourceRecord& record) {
  for (const std::string* candidate : {&record.cdn_url, &record.url, &record.remote_url}) {
    if (!ascii_trimmed(*candidate).empty()) return *candidate;
  }
  return "";
}

// A cheap test before the file is opened or read. stat follows symbolic links, so a link is judged
// by its target. The directory test comes before the size test because a directory's st_size says
// nothing about image data.
Status check_image_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_os_error().context("stat image file: " + path.string());
  if (S_ISDIR(st.st_mode)) return Error("image file must not be a directory: " + path.string());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageUploadBytes) {
    return Error("image file exceeds the 100 MiB upload limit");
  }
  return ok_status();
}

namespace {

// Shared by the local check and resolve_references, so the limit also holds before any upload when
// a caller goes straight to the latter. With a maximum of 4, four references pass and five fail.
Status check_reference_count(std::span<const ReferenceInput> inputs, std::size_t maximum) {
  if (inputs.size() > maximum) {
    return Error("model accepts at most " + std::to_string(maximum) + " reference images");
  }
  return ok_status();
}

}  // namespace

Status check_reference_inputs(std::span<const ReferenceInput> inputs, std::size_t maximum) {
  TRY(check_reference_count(inputs, maximum));
  for (const ReferenceInput& input : inputs) {
    // Resource IDs have nothing to check locally; their state is learned when resolve_references
    // polls them.
    if (input.kind != ReferenceKind::File) continue;
    const fs::path path(input.value);
    TRY(check_image_file(path));
    TRY_ASSIGN(std::vector<std::uint8_t> head, local::read_file_head(path, 64));
    if (!local::sniff_image_format(head)) return Error("reference file is not an image: " + path.string());
  }
  return ok_status();
}

// Hashes in pieces of up to 8192 bytes, so memory use does not grow with the file. The last piece
// is cut to what remains of the upload limit, and total never passes it.
Result<std::string> hash_file_sha256(const fs::path& path) {
  TRY_ASSIGN(UniqueFd fd, open_regular_file(path).context("open image file for hashing: " + path.string()));
  Sha256 hash;
  std::uint64_t total = 0;
  char buffer[8192];
  while (total < kMaxImageUploadBytes) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, kMaxImageUploadBytes - total));
    TRY_ASSIGN(std::size_t n, read_some(fd.get(), buffer, want).context("hash image file"));
    if (n == 0) break;
    // A read may return fewer bytes than asked for, so n is hashed, not want.
    hash.update(buffer, n);
    total += n;
  }
  return hash.finish_hex();
}

// Makes the name fit for the quoted filename in multipart_body. Control characters, quotes and
// backslashes become underscores, so a name cannot end the quotes or start a new header line:
// a"b.png becomes a_b.png. A path with no last component, such as one ending in a slash, gives
// "image".
std::string multipart_file_name(const fs::path& path) {
  std::string name = utf8_lossy(path.filename().string());
  if (name.empty()) return "image";
  for (char& c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under 0x20; the cast
    // keeps UTF-8 letters intact.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '"' || c == '\\') c = '_';
  }
  return name;
}

Result<json> upload_image_reusing(const platform::ApiClient& client, const fs::path& path) {
  TRY(check_image_file(path));
  TRY_ASSIGN(std::string bytes, read_image_bytes(path, "read image file: " + path.string()));
  return upload_image_bytes(client, path, std::move(bytes));
}

// Polls until the resource is usable, has failed or the time is up. The first request goes out
// even with a zero timeout. The time is tested after each answer and before the sleep, so the wait
// can overrun: with instant answers, a 2 second interval and a 5 second timeout, it asks at 0, 2,
// 4 and 6 seconds and gives up at 6.
Result<ResourceRecord> wait_for_resource(const platform::ApiClient& client, std::string_view resource_id,
                                         std::chrono::milliseconds poll_interval, std::chrono::milliseconds timeout,
                                         const WaitSeams& seams) {
  const Clock& clock = seams.clock_or_system();
  Sleeper& sleeper = seams.sleeper_or_system();
  const SteadyTime start = clock.now();
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(resource_id));
  const std::string path = "/api/v1/resources/" + segment;
  const Progress progress("resource " + std::string(resource_id));
  for (;;) {
    TRY_ASSIGN(json data, platform::request_api_data(client, platform::HttpMethod::Get, path, "get resource"));
    progress.server_state(data);
    TRY_ASSIGN(ResourceRecord record, decode_resource_record(data));
    const json* moderation = json_member(record.metadata, "imageModeration");
    const json* moderation_status = moderation ? json_member(*moderation, "status") : nullptr;
    // Tested before the status, so a moderation rejection fails even a resource reported as
    // available.
    if (moderation_status && *moderation_status == "rejected") {
      return Error("resource " + record.id + " was rejected by moderation");
    }
    const std::string status = ascii_lower(record.status);
    // A record without a status counts as ready. A status named neither here nor in the failure
    // list below keeps the loop polling.
    if (status.empty() || status == "available") return record;
    if (status == "failed" || status == "deleted" || status == "rejected" || status == "blocked") {
      return Error("resource ended with status " + status);
    }
    if (clock.now() - start >= timeout) {
      return Error("wait for resource: timed out after " + std::to_string(timeout.count() / 1000) + " seconds");
    }
    sleeper.sleep_for(poll_interval);
  }
}

// Entries come back in input order, one per input. The first error ends the call, and resources
// uploaded for earlier inputs stay on the platform.
Result<std::vector<json>> resolve_references(const platform::ApiClient& client, std::size_t maximum, bool measure,
                                             std::span<const ReferenceInput> inputs,
                                             std::chrono::milliseconds poll_interval, std::chrono::milliseconds timeout,
                                             const WaitSeams& seams) {
  TRY(check_reference_count(inputs, maximum));
  std::vector<json> out;
  std::set<std::string> seen;
  for (const ReferenceInput& input : inputs) {
    ResourceRecord record;
    std::optional<Measured> measured;
    if (input.kind == ReferenceKind::File) {
      const fs::path path(input.value);
      TRY(check_image_file(path));
      std::string bytes;
      if (measure) {
        TRY_ASSIGN(bytes, read_image_bytes(path, "open image: " + path.string()));
        // Measuring comes before the upload, since the bytes are moved away there and an image
        // that cannot be measured should not be uploaded.
        TRY_ASSIGN(measured, measure_image(bytes));
      } else {
        TRY_ASSIGN(bytes, read_image_bytes(path, "read image file: " + path.string()));
      }
      TRY_ASSIGN(json uploaded, upload_image_bytes(client, path, std::move(bytes)));
      TRY_ASSIGN(record, decode_resource_record(uploaded));
      // An upload or reused record that is already available skips the polling request.
      if (!record.status.empty() && record.status != "available") {
        TRY_ASSIGN(record, wait_for_resource(client, record.id, poll_interval, timeout, seams));
      }
    } else {
      TRY_ASSIGN(record, wait_for_resource(client, ascii_trimmed(input.value), poll_interval, timeout, seams));
    }
    if (ascii_trimmed(record.id).empty()) return Error("reference resource response does not contain an ID");
    // Compared by resolved ID, not by input text, so a file and a resource ID that lead to the
    // same resource are caught as duplicates too.
    if (!seen.insert(record.id).second) return Error("duplicate reference resource " + record.id);
    // If either side is missing, both are replaced, so width and height come from the same source.
    if (measured && (!record.width || !record.height)) {
      record.width = measured->width;
      record.height = measured->height;
    }
    std::string url = resource_download_url(record);
    if (url.empty()) {
      // An upload answer may lack a URL, so the resource is read once more before the reference is
      // refused.
      TRY_ASSIGN(ResourceRecord again, wait_for_resource(client, record.id, poll_interval, timeout, seams));
      url = resource_download_url(again);
      if (url.empty()) return Error("reference resource " + record.id + " does not contain a URL");
    }
    out.push_back(json{{"url", url},
                       {"resourceId", record.id},
                       {"kind", "image"},
                       {"width", optional_dimension(record.width)},
                       {"height", optional_dimension(record.height)}});
  }
  return out;
}

// Works on its own copy of the list and leaves url, resourceId and kind in place; elements that
// are not objects pass through unchanged.
std::vector<json> strip_reference_dimensions(std::vector<json> references) {
  for (json& r : references) {
    if (r.is_object()) {
      r.erase("width");
      r.erase("height");
    }
  }
  return references;
}

}  // namespace tandrel::delivery
