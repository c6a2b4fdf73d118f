/*
 * Checks a path in two passes: characters banned anywhere first, then each segment between
 * slashes. The path is never normalised, only accepted or refused.
 */
#include "common/file_group_path.hpp"

#include <cstring>

namespace tandrel {
namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_reserved_stem(std::string_view segment) {
  // The stem ends at the first dot and is compared in upper case, so "con.txt" is refused while
  // "console" passes.
  std::string stem(segment.substr(0, segment.find('.')));
  for (char& c : stem) c = ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // Exactly four characters: "COM1" is reserved, "COM10" is not.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

bool is_portable_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.back() == '.' || segment.back() == ' ') return false;
  for (char c : segment) {
    // The unsigned cast lets UTF-8 bytes from 0x80 up pass; a signed char would make them negative
    // and refuse them.
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>\"|?*", c) != nullptr) return false;
  }
  return !is_reserved_stem(segment);
}

}  // namespace

Result<std::string> check_file_group_path(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return Error("invalid file-group path " + std::string(path));
  }
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A leading, trailing or doubled slash yields an empty segment, so "/a", "a/" and "a//b" all
    // fail here.
    if (!is_portable_segment(segment)) return Error("unsafe or nonportable file-group path " + std::string(path));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(path);
}

}  // namespace tandrel
