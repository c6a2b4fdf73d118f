// Operating-system failures as error values: "No such file or directory (os error 2)".
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "common/result.hpp"

namespace tandrel {

inline std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

inline Error os_error(int errnum) { return Error(os_error_text(errnum)); }

// The error of the failed call that just set errno.
inline Error last_os_error() { return os_error(errno); }

}  // namespace tandrel
