/*
 * Opens a path as a regular file and reads its start or all of it into memory, wrapping a failure
 * with the step and the path so the message makes sense by itself.
 */
#include "local/image_file.hpp"

#include <string>

#include "common/file_io.hpp"
#include "common/os_error.hpp"

namespace tandrel::local {

namespace {

Error io_error(const std::string& what, const std::filesystem::path& path, const Error& cause) {
  return Error(what + " " + path.string() + ": " + cause.full());
}

}  // namespace

Result<std::vector<uint8_t>> read_file_head(const std::filesystem::path& path, size_t limit) {
  Result<UniqueFd> fd = open_regular_file(path);
  if (!fd) return io_error("open", path, fd.error());
  std::vector<uint8_t> out(limit);
  Result<size_t> got = read_full(fd->get(), out.data(), limit);
  if (!got) return io_error("read", path, got.error());
  // A short file is no error: with a limit of 32, a 10-byte file gives a vector of 10 bytes.
  out.resize(*got);
  return out;
}

Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  Result<UniqueFd> fd = open_regular_file(path);
  if (!fd) return io_error("open", path, fd.error());
  std::vector<uint8_t> out;
  if (Status read = read_to_end(fd->get(), out); !read) return io_error("read", path, read.error());
  return out;
}

}  // namespace tandrel::local
