/*
 * Uploads one local file in numbered parts and completes it into a resource. The Artifact carries
 * the whole progress (upload ID, chunk size, parts done, completing flag, resource ID), and each
 * change to it is followed by the caller's record callback. A later run with the saved Artifact
 * therefore skips what is already done: opening the session, the recorded parts, or the whole part
 * stage once completing is set.
 */
#include "delivery/chunk_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/json_member.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "common/utf8.hpp"
#include "delivery/local_artifact.hpp"

namespace tandrel::delivery {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// 64 MiB. Bounds both the server's answer and the size read back from a receipt, and with it the
// buffer that holds one part.
constexpr std::uint64_t kMaxChunkSize = 67108864;

// Reads exactly `size` bytes at the current position; a short file is an I/O error.
Status read_exact(int fd, char* out, std::size_t size) {
  TRY_ASSIGN(std::size_t got, read_full(fd, out, size));
  if (got < size) return Error("failed to fill whole buffer");
  return ok_status();
}

// The segment must already be encoded for a URL path; it is inserted as it is.
std::string upload_path(const std::string& segment) { return "/api/v1/resources/chunk-uploads/" + segment; }

Status open_session(const platform::ApiClient& client, Artifact& a, const std::function<Status()>& record) {
  const std::string name = fs::path(a.path).filename().string();
  // The name goes into a JSON body, and the JSON library throws when it serializes text that is
  // not valid UTF-8.
  if (name.empty() || !is_valid_utf8(name)) return Error("invalid artifact name");
  json body{{"fileName", name},    {"mimeType", a.mime}, {"type", a.kind},
            {"sizeBytes", a.size}, {"source", "canvas"}, {"destination", "uploads"}};
  TRY_ASSIGN(json data,
             platform::request_api_data(client, platform::HttpMethod::Post, "/api/v1/resources/chunk-uploads", body,
                                        "initialize local artifact upload"));
  const std::string* id = json_string_member(data, "uploadId");
  if (!id || !is_ascii_id(*id)) return Error("invalid upload ID");
  const json* chunk = json_member(data, "chunkSize");
  // The unsigned test comes first, so a negative or fractional number is refused before it is read
  // as 64-bit unsigned.
  if (!chunk || !chunk->is_number_unsigned() || chunk->get<std::uint64_t>() < 1 ||
      chunk->get<std::uint64_t>() > kMaxChunkSize) {
    return Error("invalid upload chunk size");
  }
  // Set only after both values passed their checks, so a bad answer leaves no half-opened session
  // in the artifact.
  a.upload_id = *id;
  a.chunk_size = chunk->get<std::uint64_t>();
  return record();
}

Status upload_parts(const platform::ApiClient& client, Artifact& a, const std::string& segment, std::uint64_t parts,
                    const std::function<Status()>& record) {
  TRY_ASSIGN(UniqueFd fd, open_for_reading(a.path));
  const std::uint64_t chunk = *a.chunk_size;
  // When all parts are recorded but completing is not, the seek and the loop are skipped and only
  // the hash check remains.
  if (a.uploaded_parts < parts) {
    if (::lseek(fd.get(), static_cast<off_t>(a.uploaded_parts * chunk), SEEK_SET) < 0) {
      return last_os_error();
    }
  }
  std::string buffer;
  const Progress progress("upload " + fs::path(a.path).filename().string());
  // Part numbers start at 1. With chunk size 10 and two parts recorded, the seek goes to byte 20
  // and the loop starts at part 3.
  for (std::uint64_t n = a.uploaded_parts + 1; n <= parts; ++n) {
    const std::uint64_t offset = (n - 1) * chunk;
    // The last part may be shorter: for 25 bytes in chunks of 10, part 3 has offset 20 and length
    // 5. The subtraction cannot wrap, because n <= parts keeps the offset below the size.
    const std::uint64_t length = std::min(chunk, a.size - offset);
    buffer.resize(static_cast<std::size_t>(length));
    TRY(read_exact(fd.get(), buffer.data(), buffer.size()));
    TRY_ASSIGN(json answer, platform::call_api_raw(client, platform::HttpMethod::Put,
                                                   upload_path(segment) + "/parts/" + std::to_string(n), buffer,
                                                   "application/octet-stream", progress.part_sent(offset, a.size)));
    TRY(platform::unwrap_api_envelope(answer, "upload local artifact part"));
    // Advanced only after the server accepted the part; a run that breaks before the record sends
    // that part again.
    a.uploaded_parts = n;
    TRY(record());
  }
  // The parts may have been read over several runs, so the file is hashed again and compared with
  // the recorded size and digest before completion.
  TRY_ASSIGN(auto hashed, hash_local_artifact(a.path));
  if (hashed.first != a.size || hashed.second != a.sha256) {
    // Parts already sent may hold old content, so the next run starts again from part 1 under the
    // same upload ID.
    a.uploaded_parts = 0;
    TRY(record());
    return Error("artifact changed during upload; original receipt preserved");
  }
  // Recorded before the completion request, so a run that breaks during it goes straight back to
  // completing without sending parts.
  a.completing = true;
  return record();
}

Status complete(const platform::ApiClient& client, Artifact& a, const std::string& segment, std::uint64_t parts,
                const std::function<Status()>& record) {
  json part_list = json::array();
  for (std::uint64_t n = 1; n <= parts; ++n) part_list.push_back(n);
  json body{{"parts", std::move(part_list)},
            {"sizeBytes", a.size},
            {"sha256", a.sha256},
            {"source", "canvas"},
            {"destination", "uploads"},
            {"metadata", a.metadata ? json::parse(*a.metadata, nullptr, false) : json(nullptr)}};
  TRY_ASSIGN(json data,
             platform::request_api_data(client, platform::HttpMethod::Post, upload_path(segment) + "/complete", body,
                                        "complete local artifact upload"));
  const json* id = json_member(data, "id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return Error("completed upload missing resource ID");
  }
  a.resource_id = id->get<std::string>();
  return record();
}

}  // namespace

Status upload_local_artifact(const platform::ApiClient& client, Artifact& a, const std::function<Status()>& record) {
  if (!a.upload_id) TRY(open_session(client, a, record));
  if (!a.upload_id) return Error("missing upload ID");
  // These values may come from a saved receipt instead of a fresh answer, and a zero would divide
  // by zero below.
  if (!a.chunk_size || *a.chunk_size < 1 || *a.chunk_size > kMaxChunkSize) {
    return Error("invalid saved chunk size");
  }
  TRY_ASSIGN(std::string segment, platform::encode_api_path_segment(*a.upload_id));
  // Rounds up: 25 bytes in chunks of 10 give 34 / 10 = 3 parts, 20 bytes give 2, and an empty file
  // gives 0.
  const std::uint64_t parts = (a.size + *a.chunk_size - 1) / *a.chunk_size;
  if (!a.completing) TRY(upload_parts(client, a, segment, parts, record));
  return complete(client, a, segment, parts, record);
}

}  // namespace tandrel::delivery
