// model.zip: the files of a multi-file conversion result packed with Deflate (in pieces on every
// core) by our own small ZIP writer, so the archive is created new and capped like every other
// output file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "native_model/output_file.hpp"

namespace tandrel::native_model {

// A streaming ZIP writer: each entry's local header is patched with its CRC and sizes after the
// data, so no data descriptors are needed. Entries are regular files (mode 0644) dated
// 1980-01-01 00:00:00 with UTF-8 names.
class ZipWriter {
 public:
  explicit ZipWriter(CappedFileWriter& out) : out_(out) {}

  // Adds an entry holding the bytes of the open file `fd`, compressed with Deflate.
  Status add_file(std::string_view name, int fd, const std::filesystem::path& source);
  // Adds an entry from bytes in memory.
  Status add_bytes(std::string_view name, std::string_view bytes);
  // Writes the central directory and flushes.
  Status finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
  };
  template <class Read>
  Status add_entry(std::string_view name, Read&& read);

  CappedFileWriter& out_;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> names_;
};

// Packs `files` (paths inside `output_dir`) into `output_dir`/model.zip in list order and returns
// its path. The packed files stay in place.
Result<std::filesystem::path> pack_model_zip(const std::filesystem::path& output_dir,
                                             const std::vector<std::filesystem::path>& files);

}  // namespace tandrel::native_model
