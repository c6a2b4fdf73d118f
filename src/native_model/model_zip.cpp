/*
 * Writes a ZIP archive in one forward pass, going back just to patch each local header.
 * pack_model_zip checks each file and derives its archive name, then passes the open descriptor to
 * ZipWriter, whose add_entry compresses the data and remembers name, CRC, sizes and offset. finish
 * turns those records into the central directory, so it must come once, after the last entry.
 */
#include "native_model/model_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/parallel_deflate.hpp"
#include "common/utf8.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

namespace {

// Version 2.0 of the ZIP format, which Deflate entries need.
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 20u;  // Unix, so the mode bits count
// Bit 11 of the flags: the entry name is UTF-8.
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDosTime = 0;       // 00:00:00
// The day is in bits 0-4, the month in bits 5-8 and the years since 1980 above them, so 0x21 is
// month 1, day 1, year 0.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
// The Unix mode sits in the upper 16 bits of the external attributes.
constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;

// Collects header fields in the little-endian order ZIP requires, whatever the host's own order:
// u32(0x04034b50) appends 50 4b 03 04.
class Bytes {
 public:
  void u16(std::uint16_t v) {
    b_.push_back(static_cast<char>(v & 0xff));
    b_.push_back(static_cast<char>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xffff));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void text(std::string_view s) { b_.append(s); }
  const std::string& str() const { return b_; }

 private:
  std::string b_;
};

}  // namespace

// Shared body of add_file and add_bytes. `read` fills up to the given number of bytes and returns
// how many it wrote; 0 means the end of the data.
template <class Read>
Status ZipWriter::add_entry(std::string_view name, Read&& read) {
  if (names_.count(std::string(name)) != 0) return Error("duplicate archive entry: " + std::string(name));
  // The end record counts entries in 16 bits, so a 65536th entry would wrap the count to 0.
  if (entries_.size() >= 0xffff) return Error("too many files for model.zip");
  Entry e;
  e.name = name;
  e.offset = static_cast<std::uint32_t>(out_.offset());

  Bytes local;
  local.u32(0x04034b50);
  local.u16(kVersionNeeded);
  local.u16(kUtf8Flag);
  local.u16(kDeflate);
  local.u16(kDosTime);
  local.u16(kDosDate);
  local.u32(0);  // CRC-32, compressed and uncompressed size: patched after the data
  local.u32(0);
  local.u32(0);
  local.u16(static_cast<std::uint16_t>(name.size()));
  local.u16(0);
  local.text(name);
  TRY(out_.write_all(local.str()));
  const std::uint64_t data_start = out_.offset();

  // The fastest level: model.zip mostly holds OBJ text, where higher levels cost several times
  // the time of the whole conversion for a few per cent of size.
  ParallelDeflater deflater;
  const std::size_t batch = ParallelDeflater::batch_bytes();
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[batch]);
  auto sink = [&](std::span<const std::uint8_t> bytes) { return out_.write_all(bytes); };
  for (bool end = false; !end;) {
    // Short reads are gathered until the batch is full. When the data ends exactly on a batch
    // boundary, or is empty, a last round with no bytes still runs, because the deflater has to be
    // told of the end.
    std::size_t filled = 0;
    while (filled < batch) {
      TRY_ASSIGN(const std::size_t n, read(in.get() + filled, batch - filled));
      if (n == 0) {
        end = true;
        break;
      }
      filled += n;
    }
    // Counts uncompressed bytes as they are read, so a file that grew after pack_model_zip took
    // its size is still stopped here.
    if (deflater.total_in() + filled > kOutputFileCap) {
      return Error(std::string(ConverterLimits::zip_total_bytes_message));
    }
    TRY(deflater.write({in.get(), filled}, end, sink));
  }
  e.crc = deflater.crc32();
  e.size = static_cast<std::uint32_t>(deflater.total_in());
  e.compressed = static_cast<std::uint32_t>(out_.offset() - data_start);

  Bytes patch;
  patch.u32(e.crc);
  patch.u32(e.compressed);
  patch.u32(e.size);
  // The CRC field follows the signature (4 bytes) and five 16-bit fields: 4 + 5 * 2 = 14.
  TRY(out_.write_at(e.offset + 14, patch.str().data(), patch.str().size()));
  names_.insert(e.name);
  entries_.push_back(std::move(e));
  return {};
}

// Reads from the descriptor's current position and leaves closing it to the caller; `source`
// serves the error text.
Status ZipWriter::add_file(std::string_view name, int fd, const std::filesystem::path& source) {
  return add_entry(name, [&](std::uint8_t* buf, std::size_t cap) -> Result<std::size_t> {
    return read_some(fd, buf, cap).context("read " + source.string());
  });
}

Status ZipWriter::add_bytes(std::string_view name, std::string_view bytes) {
  std::size_t pos = 0;
  return add_entry(name, [&](std::uint8_t* buf, std::size_t cap) -> Result<std::size_t> {
    const std::size_t n = std::min(cap, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, n);
    pos += n;
    return n;
  });
}

Status ZipWriter::finish() {
  const std::uint64_t cd_start = out_.offset();
  for (const Entry& e : entries_) {
    Bytes c;
    c.u32(0x02014b50);
    c.u16(kVersionMadeBy);
    c.u16(kVersionNeeded);
    c.u16(kUtf8Flag);
    c.u16(kDeflate);
    c.u16(kDosTime);
    c.u16(kDosDate);
    c.u32(e.crc);
    c.u32(e.compressed);
    c.u32(e.size);
    c.u16(static_cast<std::uint16_t>(e.name.size()));
    c.u16(0);  // extra
    c.u16(0);  // comment
    c.u16(0);  // disk
    c.u16(0);  // internal attributes
    c.u32(kRegularFile0644);
    c.u32(e.offset);
    c.text(e.name);
    TRY(out_.write_all(c.str()));
  }
  const std::uint64_t cd_size = out_.offset() - cd_start;
  Bytes end;
  end.u32(0x06054b50);
  end.u16(0);
  end.u16(0);
  // Entries on this disk, then entries in total: equal in a single-disk archive.
  end.u16(static_cast<std::uint16_t>(entries_.size()));
  end.u16(static_cast<std::uint16_t>(entries_.size()));
  end.u32(static_cast<std::uint32_t>(cd_size));
  end.u32(static_cast<std::uint32_t>(cd_start));
  end.u16(0);
  TRY(out_.write_all(end.str()));
  return out_.flush();
}

Result<std::filesystem::path> pack_model_zip(const std::filesystem::path& output_dir,
                                             const std::vector<std::filesystem::path>& files) {
  const std::filesystem::path zip_path = output_dir / "model.zip";
  TRY_ASSIGN(CappedFileWriter out, create_output_file(zip_path));
  ZipWriter zip(out);
  const std::filesystem::path base = output_dir.lexically_normal();
  std::uint64_t total = 0;
  for (const auto& file : files) {
    TRY_ASSIGN(UniqueFd fd, open_file(file, O_RDONLY | O_NOFOLLOW).context("open " + file.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_os_error().context("stat " + file.string());
    // Type and size come from the open descriptor, so they describe the very file that is packed.
    if (!S_ISREG(st.st_mode)) return Error("not a regular file: " + file.string());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Saturates instead of wrapping, so a huge size cannot slip under the limit below.
    total = (size > UINT64_MAX - total) ? UINT64_MAX : total + size;
    if (total > ConverterLimits::zip_total_bytes) return Error(std::string(ConverterLimits::zip_total_bytes_message));

    // Purely lexical: with base "out", "out/a/../model.obj" becomes "model.obj", while "out/../x"
    // becomes "../x" and is refused. The directory itself gives "." and is refused too.
    const std::filesystem::path rel = file.lexically_normal().lexically_relative(base);
    const std::string first = rel.empty() ? std::string() : rel.begin()->string();
    if (rel.empty() || rel.is_absolute() || first == ".." || first == ".")
      return Error("file is not inside the output directory: " + file.string());
    std::string name = rel.generic_string();
    if (!is_valid_utf8(name)) return Error("invalid filename");
    // ZIP names use forward slashes. If two files end up with the same name this way, add_entry
    // refuses the second as a duplicate.
    for (char& c : name)
      if (c == '\\') c = '/';
    TRY(zip.add_file(name, fd.get(), file));
  }
  TRY(zip.finish());
  return zip_path;
}

}  // namespace tandrel::native_model
