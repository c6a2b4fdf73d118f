/*
 * Resolves, hashes and measures single files, with no state kept between the calls. Hashing
 * streams through a fixed buffer, so the file size does not affect its memory use, while reading
 * image dimensions loads the whole file. Failures come back in the Result, those of the path
 * lookup included.
 */
#include "delivery/local_artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <system_error>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/os_error.hpp"
#include "local/image_codec.hpp"

namespace tandrel::delivery {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kHashBlock = 8192;

}  // namespace

Result<fs::path> canonical_artifact_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return os_error(ec.value());
  return out;
}

Result<std::pair<std::uint64_t, std::string>> hash_local_artifact(const fs::path& path) {
  TRY_ASSIGN(UniqueFd fd, open_for_reading(path));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the size belongs to the same file that is
  // read below.
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
    return Error("local artifact must be a nonempty regular file");
  }
  Sha256 sha;
  std::uint64_t count = 0;
  char buffer[kHashBlock];
  for (;;) {
    TRY_ASSIGN(std::size_t n, read_some(fd.get(), buffer, sizeof buffer));
    if (n == 0) break;
    sha.update(buffer, n);
    count += n;
  }
  // A file that grew or shrank since fstat is refused: 20000 bytes expected but 16384 read gives
  // this error.
  if (count != static_cast<std::uint64_t>(st.st_size)) return Error("local artifact changed while hashing");
  return std::make_pair(count, sha.finish_hex());
}

Result<ordered_json> local_image_metadata(const fs::path& path) {
  TRY_ASSIGN(std::string bytes, read_file(path));
  std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The min keeps first() within the span, since asking for 64 bytes of a shorter file is
  // undefined.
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

}  // namespace tandrel::delivery
