// Opening an image file for a streaming decoder: buffered stdio (libpng and libjpeg read through a
// FILE), with open errors naming the path.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/os_error.hpp"
#include "common/result.hpp"

namespace tandrel::image {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Opens `path` for reading (close-on-exec) with a 64 KiB buffer.
inline Result<FilePtr> open_image_file(const std::filesystem::path& path) {
  FilePtr file(std::fopen(path.c_str(), "rbe"));
  if (!file) return Error("open " + path.string() + ": " + last_os_error().full());
  std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 16);
  return file;
}

}  // namespace tandrel::image
