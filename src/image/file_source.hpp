// Opening an image file for a streaming decoder: buffered stdio (libpng and libjpeg read through a
// FILE), with open errors naming the path.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"

namespace tandrel::image {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Opens `path` for reading (close-on-exec) with a 64 KiB buffer; like every input it must be a
// regular file, opened without blocking.
inline Result<FilePtr> open_image_file(const std::filesystem::path& path) {
  Result<UniqueFd> fd = open_regular_file(path);
  if (!fd) return Error("open " + path.string() + ": " + fd.error().full());
  FilePtr file(::fdopen(fd->get(), "rb"));
  if (!file) return Error("open " + path.string() + ": " + last_os_error().full());
  fd->release();
  std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 16);
  return file;
}

}  // namespace tandrel::image
