// Whole-file and head-of-file reads for the image loaders, with errors naming the path
// ("open PATH: …", "read PATH: …").
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.hpp"

namespace tandrel::local {

// Reads a whole file. Errors carry the system's message.
Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path);
// Reads at most `limit` bytes from the start of a file.
Result<std::vector<uint8_t>> read_file_head(const std::filesystem::path& path, size_t limit);

}  // namespace tandrel::local
