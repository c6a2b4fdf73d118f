#include "native_model/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "native_model/scene.hpp"

namespace tandrel::native_model {

namespace {

Error os_error(const char* what, const std::filesystem::path& path, int err) {
  return Error(std::strerror(err)).context(std::string(what) + " " + path.string());
}

}  // namespace

CappedFileWriter::CappedFileWriter(int fd, std::filesystem::path path)
    : fd_(fd), path_(std::move(path)), buffer_(new std::uint8_t[kBufferSize]) {}

CappedFileWriter::CappedFileWriter(CappedFileWriter&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      used_(other.used_),
      offset_(other.offset_) {
  other.fd_ = -1;
  other.used_ = 0;
}

CappedFileWriter& CappedFileWriter::operator=(CappedFileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    used_ = other.used_;
    offset_ = other.offset_;
    other.fd_ = -1;
    other.used_ = 0;
  }
  return *this;
}

CappedFileWriter::~CappedFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status CappedFileWriter::check_room(std::uint64_t n) const {
  const std::uint64_t end = (n > UINT64_MAX - offset_) ? UINT64_MAX : offset_ + n;
  if (end > kOutputFileCap) return Error(std::string(ConverterLimits::output_file_bytes_message));
  return {};
}

Status CappedFileWriter::write_fd(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(fd_, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error("write", path_, errno);
    }
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return {};
}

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
  used_ = 0;
  return write_fd(buffer_.get(), n);
}

Result<std::uint64_t> CappedFileWriter::seek(std::uint64_t offset) {
  TRY(flush());
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (pos < 0) return os_error("seek", path_, errno);
  offset_ = static_cast<std::uint64_t>(pos);
  return offset_;
}

Status CappedFileWriter::write_at(std::uint64_t at, const void* data, std::size_t n) {
  if (at > offset_ || n > offset_ - at) return Error("patch beyond the end of " + path_.string());
  const std::uint64_t buffered_from = offset_ - used_;
  if (at >= buffered_from) {
    std::memcpy(buffer_.get() + (at - buffered_from), data, n);
    return {};
  }
  const std::uint64_t end = offset_;
  TRY(seek(at));
  TRY(write_all(data, n));
  TRY(seek(end));
  return {};
}

Result<CappedFileWriter> create_output_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("create", path, errno);
  return CappedFileWriter(fd, path);
}

}  // namespace tandrel::native_model
