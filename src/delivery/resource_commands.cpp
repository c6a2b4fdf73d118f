/*
 * Sends one local file to the platform in numbered chunks and keeps a JSON receipt on disk in step
 * with the upload. upload_resource_chunked opens and measures the file, creates the receipt, and
 * passes the open descriptor and the receipt object to run_upload, which opens a session, sends
 * the parts in order and asks for completion. That one object is changed and rewritten as the
 * steps succeed, so its status moves from "initializing" through "uploading" and "completing" to
 * "completed". The checks of the file and the names come before the receipt, and the receipt comes
 * before the first request.
 */
#include "delivery/resource_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/os_error.hpp"
#include "common/progress.hpp"
#include "common/staged_file.hpp"
#include "common/utf8.hpp"
#include "delivery/canvas_delivery.hpp"
#include "delivery/local_artifact.hpp"
#include "output/notice.hpp"
#include "platform/atomic_file.hpp"

namespace tandrel::delivery {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kChunkUploads = "/api/v1/resources/chunk-uploads";

// dump() throws on a string that is not UTF-8, so text from the command line has to be checked
// before it goes into the receipt.
std::string receipt_text(const json& value) { return value.dump(2); }

// Reads exactly `size` bytes; a file that ends early has changed since it was measured.
Status read_exact(int fd, char* out, std::size_t size) {
  TRY_ASSIGN(std::size_t got, read_full(fd, out, size));
  if (got < size) return Error("unexpected end of file");
  return ok_status();
}

// Context for both ways of not getting the receipt name: the staged file could not be created, or
// the final name was taken by the time of the commit.
constexpr std::string_view kReceiptExists = "create new upload receipt; inspect an existing receipt before retrying";

// The first version is staged and moved in under a name that must still be free, so the receipt
// is created new, as a second run's must be, and is never seen empty or half written.
Status write_new_receipt(const fs::path& receipt, const json& value) {
  Result<StagedFile> file = StagedFile::create(receipt, platform::state_temp_name(receipt));
  if (!file) return std::move(file).error().context(std::string(kReceiptExists));
  TRY(file->write(receipt_text(value)).context("save " + receipt.string()));
  TRY_ASSIGN(bool placed, file->commit(Commit::create_new).context("save " + receipt.string()));
  // A taken name comes back as false and not as an error, so EEXIST is supplied here as the cause
  // under the context.
  if (!placed) return os_error(EEXIST).context(std::string(kReceiptExists));
  return ok_status();
}

// Steps after the receipt exists; the caller wraps every failure in the receipt context.
Result<json> run_upload(const platform::ApiClient& client, int file_fd, std::uint64_t size,
                        const std::string& file_name, const std::string& mime, std::string_view type,
                        const fs::path& receipt_path, json& receipt) {
  const json init_body = {{"fileName", file_name}, {"mimeType", mime},   {"type", type},
                          {"sizeBytes", size},     {"source", "canvas"}, {"destination", "uploads"}};
  TRY_ASSIGN(json session, platform::request_api_data(client, platform::HttpMethod::Post, kChunkUploads, init_body,
                                                      "initialize upload"));
  // The pointer stays null unless the answer is an object with this member. The type is tested
  // before get_ref, which throws on a mismatch.
  const json* upload_id_value = session.is_object() && session.contains("uploadId") ? &session["uploadId"] : nullptr;
  if (!upload_id_value || !upload_id_value->is_string() || upload_id_value->get_ref<const std::string&>().empty()) {
    return Error("upload response has no uploadId");
  }
  const std::string upload_id = upload_id_value->get<std::string>();
  // The ID is saved before is_ascii_id judges it, so a session whose ID the client refuses still
  // leaves that ID in the receipt for inspection.
  receipt["uploadId"] = upload_id;
  receipt["status"] = "uploading";
  TRY(rewrite_upload_receipt(receipt_path, receipt));
  if (!is_ascii_id(upload_id)) return Error("invalid upload ID");
  const json* chunk_value = session.contains("chunkSize") ? &session["chunkSize"] : nullptr;
  // Only an unsigned integer passes, which excludes negative and fractional values. A chunk size
  // of 0 would never reduce `remaining` and the loop below would not end; the upper bound limits
  // the memory of one chunk.
  if (!chunk_value || !chunk_value->is_number_unsigned() || chunk_value->get<std::uint64_t>() < 1 ||
      chunk_value->get<std::uint64_t>() > kMaxUploadChunkSize) {
    return Error("invalid upload chunk size");
  }
  const std::uint64_t chunk_size = chunk_value->get<std::uint64_t>();

  TRY_ASSIGN(std::string upload_segment, platform::encode_api_path_segment(upload_id));
  const std::string upload_path = std::string(kChunkUploads) + "/" + upload_segment;
  Sha256 hash;
  std::uint64_t remaining = size;
  const Progress progress("upload " + file_name);
  // Parts are numbered from 1. With a chunk size of 64 MiB, a file of 150 MiB goes out as parts 1,
  // 2 and 3 of 64, 64 and 22 MiB.
  for (std::uint64_t part = 1; remaining > 0; ++part) {
    // One chunk in memory at a time: it is read, hashed and handed to the request whole.
    const auto n = static_cast<std::size_t>(std::min(chunk_size, remaining));
    std::string chunk(n, '\0');
    Status read = read_exact(file_fd, chunk.data(), n);
    if (!read) return std::move(read).error().context("read upload chunk; file may have changed");
    // Hashing has to come before the chunk is moved into the request. The digest thus covers the
    // very bytes that are sent, without a second read of the file.
    hash.update(chunk);
    TRY_ASSIGN(json answer,
               platform::call_api_raw(client, platform::HttpMethod::Put, upload_path + "/parts/" + std::to_string(part),
                                      std::move(chunk), "application/octet-stream",
                                      progress.part_sent(size - remaining, size)));
    TRY(platform::unwrap_api_envelope(answer, "upload chunk"));
    // A part enters the list only after its answer has been unwrapped without error, so the
    // receipt names accepted parts and not merely attempted ones.
    receipt["parts"].push_back(part);
    TRY(rewrite_upload_receipt(receipt_path, receipt));
    remaining -= n;
  }
  // A file that grew after it was measured would be completed under a hash of only its first
  // bytes, so completion is not asked for.
  char extra = 0;
  TRY_ASSIGN(std::size_t more, read_some(file_fd, &extra, 1));
  if (more > 0) return Error("upload file grew during upload; completion aborted");
  const std::string sha256 = hash.finish_hex();
  receipt["sha256"] = sha256;
  // Saved before the request goes out: if the answer is lost, the receipt shows that completion
  // may already have been asked for.
  receipt["status"] = "completing";
  TRY(rewrite_upload_receipt(receipt_path, receipt));

  // The part list is taken from the receipt, so completion names exactly the parts recorded there,
  // in ascending order.
  const json complete_body = {{"parts", receipt["parts"]},
                              {"sizeBytes", size},
                              {"sha256", sha256},
                              {"source", "canvas"},
                              {"destination", "uploads"}};
  TRY_ASSIGN(json completed, platform::request_api_data(client, platform::HttpMethod::Post, upload_path + "/complete",
                                                        complete_body, "complete upload"));
  const json* id = completed.is_object() && completed.contains("id") ? &completed["id"] : nullptr;
  // Without a usable ID the run fails here, and the receipt stays at "completing".
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return Error("completed upload did not return a resource ID");
  }
  receipt["status"] = "completed";
  receipt["resourceId"] = *id;
  TRY(rewrite_upload_receipt(receipt_path, receipt));
  return completed;
}

}  // namespace

Status rewrite_upload_receipt(const fs::path& receipt, const json& value) {
  return platform::replace_file_atomic(receipt, receipt_text(value)).context("save " + receipt.string());
}

Result<json> upload_resource_chunked(const platform::ApiClient& client, const fs::path& file, std::string_view type,
                                     const fs::path& receipt_path, const std::optional<std::string>& mime_type) {
  // The file is opened once, and the same descriptor is measured below and read by run_upload.
  // Replacing the path during the upload therefore does not switch the data to another file.
  TRY_ASSIGN(UniqueFd file_fd, open_for_reading(file).context("open upload file " + file.string()));
  struct stat st {};
  if (::fstat(file_fd.get(), &st) != 0) return last_os_error().context("open upload file");
  // A size above zero makes the cast below lossless and means that at least one part is sent.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return Error("upload requires a nonempty regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);

  const std::string file_name = file.filename().string();
  if (file_name.empty() || !is_valid_utf8(file_name)) return Error("invalid filename");
  // The receipt records the path as typed, and JSON text holds only UTF-8.
  if (!is_valid_utf8(file.string())) return Error("upload file path is not valid UTF-8");
  if (!is_valid_utf8(receipt_path.string())) return Error("upload receipt path is not valid UTF-8");
  const std::string mime = mime_type ? *mime_type : guess_mime_type(file);

  json receipt = {{"file", file.string()},
                  {"type", type},
                  {"sizeBytes", size},
                  {"status", "initializing"},
                  {"parts", json::array()}};
  TRY(write_new_receipt(receipt_path, receipt));
  print_notice("Upload receipt: " + receipt_path.string() + "\n");

  // Only this call gets the context, because earlier failures happen before this run has a receipt
  // of its own to inspect.
  return run_upload(client, file_fd.get(), size, file_name, mime, type, receipt_path, receipt).with_context([&] {
    return "inspect upload receipt " + receipt_path.string() + " before retrying; no automatic resubmission";
  });
}

}  // namespace tandrel::delivery
