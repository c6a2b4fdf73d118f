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

// The system's text for an errno value with a lower-case first letter ("no such file or
// directory"), as the local tools word their errors.
inline std::string system_error_text(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

inline Error os_error(int errnum) { return Error(os_error_text(errnum)); }

// The error of the failed call that just set errno.
inline Error last_os_error() { return os_error(errno); }

}  // namespace tandrel
