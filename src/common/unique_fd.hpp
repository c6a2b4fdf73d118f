// The one owner of an open file descriptor: closed by its destructor, moved but never copied.
#pragma once

#include <unistd.h>

#include <utility>

#include "common/os_error.hpp"
#include "common/result.hpp"

namespace tandrel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (ignoring a failing close) and owns `fd` instead.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  // Closes now and reports a failing close: for a written file, the last chance to hear of a
  // failed write-back. The descriptor is gone either way.
  Status close() {
    const int old = std::exchange(fd_, -1);
    if (old >= 0 && ::close(old) != 0) return last_os_error();
    return ok_status();
  }

 private:
  int fd_ = -1;
};

}  // namespace tandrel
