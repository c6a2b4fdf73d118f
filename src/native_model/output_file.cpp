/*
 * Collects writes in a 256 KiB buffer and hands them to a file descriptor, counting bytes against
 * the size cap when they are accepted, not when they reach the file. While calls succeed, the
 * descriptor stands at offset_ - used_, and flushing, seeking and patching all rely on that
 * relation. Writers come from create_output_file and need a final flush().
 */
#include "native_model/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

namespace {

Error file_error(const char* what, const std::filesystem::path& path, Error cause) {
  return std::move(cause).context(std::string(what) + " " + path.string());
}

}  // namespace

CappedFileWriter::CappedFileWriter(UniqueFd fd, std::filesystem::path path)
    : fd_(std::move(fd)), path_(std::move(path)), buffer_(new std::uint8_t[kBufferSize]) {}

// The source's used_ drops to 0, so a flush() on it returns early and never reads the buffer it
// gave away.
CappedFileWriter::CappedFileWriter(CappedFileWriter&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      offset_(other.offset_) {}

CappedFileWriter& CappedFileWriter::operator=(CappedFileWriter&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
    offset_ = other.offset_;
  }
  return *this;
}

CappedFileWriter::~CappedFileWriter() = default;

// The sum saturates at UINT64_MAX, so a huge `n` cannot wrap round to a small end. An end exactly
// at the cap passes.
Status CappedFileWriter::check_room(std::uint64_t n) const {
  const std::uint64_t end = (n > UINT64_MAX - offset_) ? UINT64_MAX : offset_ + n;
  if (end > kOutputFileCap) return Error(std::string(ConverterLimits::output_file_bytes_message));
  return {};
}

Status CappedFileWriter::write_fd(const std::uint8_t* data, std::size_t n) {
  Status written = tandrel::write_all(fd_.get(), data, n);
  if (!written) return file_error("write", path_, std::move(written).error());
  return {};
}

// Takes what the inline write_all cannot: writes that would fill the buffer or pass the cap. The
// room check comes before the flush, so a refused write changes nothing. With used_ at 262,000,
// 1,000 bytes do not fit in the 144 left, so the buffer is flushed and restarts with used_ =
// 1,000.
Status CappedFileWriter::write_slow(const void* data, std::size_t n) {
  TRY(check_room(n));
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (n < kBufferSize - used_) {
    std::memcpy(buffer_.get() + used_, bytes, n);
    used_ += n;
  } else {
    TRY(flush());
    if (n >= kBufferSize) {
      TRY(write_fd(bytes, n));
    } else {
      std::memcpy(buffer_.get(), bytes, n);
      used_ = n;
    }
  }
  offset_ += n;
  return {};
}

Status CappedFileWriter::flush() {
  if (used_ == 0) return {};
  const std::size_t n = used_;
  // Cleared before writing, so a failed flush is not repeated with bytes that may partly be in the
  // file already.
  used_ = 0;
  return write_fd(buffer_.get(), n);
}

Result<std::uint64_t> CappedFileWriter::seek(std::uint64_t offset) {
  // Buffered bytes belong at the old position and must go out before the descriptor moves.
  TRY(flush());
  const off_t pos = ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET);
  if (pos < 0) return file_error("seek", path_, last_os_error());
  offset_ = static_cast<std::uint64_t>(pos);
  return offset_;
}

Status CappedFileWriter::write_at(std::uint64_t at, const void* data, std::size_t n) {
  if (at > offset_ || n > offset_ - at) return Error("patch beyond the end of " + path_.string());
  const std::uint64_t buffered_from = offset_ - used_;
  // The range check above keeps this copy inside the used part. With offset_ 1,000 and used_ 300
  // the buffer starts at 700, so a patch at 750 lands at index 50. A patch at 690 takes the seek
  // path even if it runs past 700, because seek() flushes first.
  if (at >= buffered_from) {
    std::memcpy(buffer_.get() + (at - buffered_from), data, n);
    return {};
  }
  const std::uint64_t end = offset_;
  TRY(seek(at));
  TRY(write_all(data, n));
  // This seek also flushes the patch, which may still be in the buffer, before returning to the
  // end.
  TRY(seek(end));
  return {};
}

Result<CappedFileWriter> create_output_file(const std::filesystem::path& path) {
  Result<UniqueFd> fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return file_error("create", path, std::move(fd).error());
  return CappedFileWriter(std::move(*fd), path);
}

}  // namespace tandrel::native_model
