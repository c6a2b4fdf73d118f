// MIME types of local files, guessed from their extension (any ASCII case).
#pragma once

#include <filesystem>
#include <string>

namespace tandrel {

// The MIME type of a path's extension, or "application/octet-stream".
std::string guess_mime_type(const std::filesystem::path& path);

}  // namespace tandrel
