// Every file the converter writes goes through a CappedFileWriter: created new (never replacing
// anything), buffered, seekable for header patching, and never larger than 256 MiB, so a hostile
// model cannot fill the disk and every offset fits a 32-bit field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace tandrel::native_model {

inline constexpr std::uint64_t kOutputFileCap = 268'435'456;

class CappedFileWriter {
 public:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  CappedFileWriter(CappedFileWriter&& other) noexcept;
  CappedFileWriter& operator=(CappedFileWriter&& other) noexcept;
  CappedFileWriter(const CappedFileWriter&) = delete;
  CappedFileWriter& operator=(const CappedFileWriter&) = delete;
  // Closes the file. Pending bytes are not flushed: a writer dropped on an error path leaves the
  // partly written file as it is; successful paths call flush().
  ~CappedFileWriter();

  // Writes every byte or nothing at all when the cap would be passed.
  Status write_all(const void* data, std::size_t n) {
    // An empty span may carry a null pointer, which memcpy must never be given.
    if (n == 0) return {};
    if (n < kBufferSize - used_ && offset_ + n <= kOutputFileCap) {
      std::memcpy(buffer_.get() + used_, data, n);
      used_ += n;
      offset_ += n;
      return {};
    }
    return write_slow(data, n);
  }
  Status write_all(std::string_view text) { return write_all(text.data(), text.size()); }
  Status write_all(std::span<const std::uint8_t> bytes) { return write_all(bytes.data(), bytes.size()); }
  // Fails with the cap message when `n` more bytes would not fit; writes nothing.
  Status check_room(std::uint64_t n) const;

  // Flushes, then moves to an absolute offset.
  Result<std::uint64_t> seek(std::uint64_t offset);
  // Overwrites `n` earlier bytes at `at` (at + n <= offset()) and stays at the current offset.
  // Bytes still in the buffer are patched there, so back-patching a small record header costs no
  // system call; older bytes are reached by seeking.
  Status write_at(std::uint64_t at, const void* data, std::size_t n);
  Status flush();
  // The logical offset: where the next byte goes, buffered bytes included.
  std::uint64_t offset() const { return offset_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<CappedFileWriter> create_output_file(const std::filesystem::path& path);
  CappedFileWriter(UniqueFd fd, std::filesystem::path path);
  Status write_slow(const void* data, std::size_t n);
  Status write_fd(const std::uint8_t* data, std::size_t n);

  UniqueFd fd_;
  std::filesystem::path path_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;
};

// Creates `path` new (O_EXCL, not following a link there) with mode 0666 before the umask.
Result<CappedFileWriter> create_output_file(const std::filesystem::path& path);

}  // namespace tandrel::native_model
