// File helpers of the local tools (portrait alignment, compositions, batch plans and frame
// extraction): input checks, canonical paths, JSON documents that never abort on bad text.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tandrel::local {

// The checks of an image file to read: it exists ("stat image file: " + path), is not a
// directory, and is at most 100 MiB.
Status check_image_file(const std::string& path);

// The canonical absolute path (symbolic links followed); the error is the system's text.
Result<std::string> canonical_path(const std::string& path);

// Pretty JSON with two-space indentation; invalid UTF-8 is replaced rather than aborting.
std::string dump_json_pretty(const nlohmann::json& value);
// The same with one line end, as documents printed on standard output end.
std::string dump_json_document(const nlohmann::json& value);

// The shortest decimal text that reads back to the same double, without exponent and without a
// fractional part for whole numbers (0, 1.5, 12, 0.1).
std::string shortest_decimal(double value);
std::string shortest_decimal(float value);

}  // namespace tandrel::local
