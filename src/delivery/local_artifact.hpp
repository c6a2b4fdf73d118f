// The facts a local delivery records about each file before anything is sent: its canonical
// path, size and SHA-256 (read once), its MIME type and, for images, the header's dimensions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/mime_type.hpp"  // guess_mime_type, used with the artifacts
#include "common/result.hpp"

namespace tandrel::delivery {

// A file to deliver and its kind: "image", "file", or "model3d" for a model group's entry.
struct LocalFile {
  std::string path;
  std::string kind;
};

// The canonical absolute path (symbolic links followed); the error is the system's text.
Result<std::filesystem::path> canonical_artifact_path(const std::filesystem::path& path);

// Size and lower-case hex SHA-256 of a nonempty regular file, read once in 8 KiB blocks.
Result<std::pair<std::uint64_t, std::string>> hash_local_artifact(const std::filesystem::path& path);

// {width, height} from the image header; the format is recognised from the content first, then
// from the extension.
Result<nlohmann::ordered_json> local_image_metadata(const std::filesystem::path& path);

}  // namespace tandrel::delivery
