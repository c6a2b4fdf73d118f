// The portable relative-path rule for every member path the program reads or writes: file-group
// members, glTF resource URIs, archive member names and converter outputs. A path that passes it
// stays below the directory it is joined to and names the same file on every platform.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tandrel {

// Returns `path` unchanged when it is portable: "/" as separator; not empty; no backslash, colon,
// NUL or other control character, none of < > " | ? *; no empty, "." or ".." segment; no segment
// ending in "." or " "; no reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9) as a stem.
// Fails with "invalid file-group path P" or "unsafe or nonportable file-group path P".
Result<std::string> check_file_group_path(std::string_view path);

}  // namespace tandrel
