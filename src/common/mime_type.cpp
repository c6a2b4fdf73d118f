/*
 * Maps a file name's extension to a MIME type through a fixed table, going by the name alone and
 * never opening the file.
 */
#include "common/mime_type.hpp"

#include <utility>

#include "common/ascii_text.hpp"

namespace tandrel {

std::string guess_mime_type(const std::filesystem::path& path) {
  // Keys are lower case and have no dot, because the lookup compares them exactly with the
  // extension after it has been put into that form.
  static const std::pair<const char*, const char*> kTable[] = {
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"bmp", "image/bmp"},
      {"tif", "image/tiff"},        {"tiff", "image/tiff"},
      {"avif", "image/avif"},       {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},      {"tga", "image/x-tga"},
      {"ktx2", "image/ktx2"},       {"glb", "model/gltf-binary"},
      {"gltf", "model/gltf+json"},  {"obj", "model/obj"},
      {"mtl", "model/mtl"},         {"stl", "model/stl"},
      {"json", "application/json"}, {"zip", "application/zip"},
      {"txt", "text/plain"},        {"mp4", "video/mp4"},
      {"webm", "video/webm"},       {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},         {"fbx", "application/vnd.autodesk.fbx"},
  };
  std::string ext = path.extension().string();
  // "Photo.PNG" yields ".PNG" and is looked up as "png". A name without an extension yields an
  // empty string and "name." yields just ".", so both fall through to the default.
  if (ext.size() > 1) {
    ext = ascii_lower(ext.substr(1));
    for (const auto& [e, mime] : kTable) {
      if (ext == e) return mime;
    }
  }
  return "application/octet-stream";
}

}  // namespace tandrel
