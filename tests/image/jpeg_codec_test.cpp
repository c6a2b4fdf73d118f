#include "image/jpeg_codec.hpp"

#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tandrel::image {
namespace {

Status any_size(uint32_t, uint32_t) { return {}; }

std::vector<uint8_t> make_jpeg(int width, int height, bool progressive) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7 + i / 991);
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
  EXPECT_EQ(tjCompress2(h, rgb.data(), width, width * 3, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, flags), 0);
  std::vector<uint8_t> bytes(out, out + size);
  tjFree(out);
  tjDestroy(h);
  return bytes;
}

// The offset just past the start-of-scan segment: where entropy-coded data begins.
size_t scan_data_start(const std::vector<uint8_t>& jpeg) {
  for (size_t i = 2; i + 3 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + ((size_t{jpeg[i + 2]} << 8) | jpeg[i + 3]);
  ADD_FAILURE() << "no SOS marker";
  return jpeg.size();
}

// Decodes in memory and through the row reader (every row, then the end), returning the first
// error of each, or "" for a clean decode.
std::pair<std::string, std::string> decode_both_ways(const std::vector<uint8_t>& jpeg,
                                                     const std::filesystem::path& file) {
  std::string memory, rows;
  if (auto whole = decode_jpeg(jpeg, any_size); !whole) memory = whole.error().full();
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
  auto reader = JpegRowReader::open(file, any_size);
  if (!reader) return {memory, reader.error().full()};
  std::vector<uint8_t> row(size_t{(*reader)->width()} * 4);
  for (uint32_t y = 0; y < (*reader)->height() && rows.empty(); ++y)
    if (Status s = (*reader)->read_row(row.data()); !s) rows = s.error().full();
  if (rows.empty())
    if (Status s = (*reader)->finish(); !s) rows = s.error().full();
  return {memory, rows};
}

TEST(JpegDecode, DamagedOrShortScanDataIsRefusedNotFilledIn) {
  test::TempDir dir;
  const std::string eof = "JPEG decoding failed: Premature end of JPEG file";
  const std::string marker = "JPEG decoding failed: Corrupt JPEG data: premature end of data segment";
  for (bool progressive : {false, true}) {
    // A large declared size over a few bytes of data: the decoder used to invent the rest.
    const std::vector<uint8_t> big = make_jpeg(1600, 1200, progressive);
    const std::vector<uint8_t> small = make_jpeg(64, 48, progressive);
    const size_t scan = scan_data_start(small);
    struct Case {
      const char* name;
      std::vector<uint8_t> bytes;
      std::string error;  // "" for a clean decode
    };
    std::vector<Case> cases = {
        {"whole", small, ""},
        {"header and a few scan bytes", {big.begin(), big.begin() + scan_data_start(big) + 16}, eof},
        {"half the file", {small.begin(), small.begin() + small.size() / 2}, eof},
        {"end marker missing", {small.begin(), small.end() - 2}, eof},
    };
    // An end marker in the middle of the scan data.
    Case cut{"marker inside the scan", small, marker};
    cut.bytes[scan + (small.size() - scan) / 3] = 0xFF;
    cut.bytes[scan + (small.size() - scan) / 3 + 1] = 0xD9;
    cases.push_back(cut);
    // Stray bytes between the scan and the end marker lose no pixel and stay accepted.
    Case stray{"stray bytes before the end marker", small, ""};
    stray.bytes.insert(stray.bytes.end() - 2, {0x12, 0x34});
    cases.push_back(stray);
    for (const Case& c : cases) {
      const auto [memory, rows] = decode_both_ways(c.bytes, dir / "in.jpg");
      const std::string what = std::string(c.name) + (progressive ? " (progressive)" : "");
      EXPECT_EQ(memory, c.error) << what;
      EXPECT_EQ(rows, c.error) << what;
    }
  }
}

}  // namespace
}  // namespace tandrel::image
