#include "image/png_rows.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/file_source.hpp"
#include "png_fixtures.hpp"

namespace tandrel::image {
namespace {

using namespace testing_png;

// A reader over one PNG from memory or from a file, on threads or not.
struct Opened {
  FilePtr file;  // before the reader, which may read it on a thread
  std::unique_ptr<PngRows> rows;
};

Opened open_rows(const std::vector<uint8_t>& png, bool from_file, PngThreading threading, const std::string& path) {
  Opened o;
  PngRows::Source source;
  if (from_file) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    o.file = open_image_file(path).value();
    source.file = o.file.get();
  } else {
    source.bytes = png;
  }
  auto r = PngRows::open(source, kAny, threading);
  EXPECT_TRUE(r.ok());
  if (r.ok()) o.rows = std::move(*r);
  return o;
}

struct Way {
  bool from_file;
  PngThreading threading;
  const char* name;
};
const Way kWays[] = {{false, PngThreading::BySize, "memory"},
                     {true, PngThreading::BySize, "file"},
                     {false, PngThreading::Always, "memory, threads"},
                     {true, PngThreading::Always, "file, threads"}};

// Rows come out as written whichever way the file is read: blocks of rows and pieces of
// compressed data large and small, the ring of blocks wrapping round, each filter after each.
TEST(PngRows, EveryWayOfReadingGivesTheWrittenRows) {
  struct Case {
    uint32_t w, h;
    int bpp;
    std::vector<uint8_t> filters;
    size_t chunk;
  };
  const Case cases[] = {
      {1, 1, 4, {4}, 1 << 20},                // Paeth on the only row
      {5, 3, 3, {4, 4, 4}, 2},                // Paeth on every row, tiny chunks
      {64, 40, 3, {1, 4, 2, 3, 0}, 8192},     //
      {2048, 200, 4, {0, 1, 2, 3, 4}, 1000},  // many blocks, many gathered chunks
      {1500, 120, 3, {4, 2}, 1 << 24},        // one large chunk, read in place from memory
  };
  unsigned seed = 30;
  const std::string path = temp_file("rows.png", {});
  for (const Case& c : cases) {
    const RgbaImage img = random_image(c.w, c.h, c.bpp == 3, seed++);
    const Written written = write_png_rows(img, c.bpp, c.filters, c.chunk, 1);
    for (const Way& way : kWays) {
      const std::string what =
          std::to_string(c.w) + "x" + std::to_string(c.h) + " bpp " + std::to_string(c.bpp) + ", " + way.name;
      Opened o = open_rows(written.png, way.from_file, way.threading, path);
      ASSERT_TRUE(o.rows) << what;
      ASSERT_EQ(o.rows->width(), c.w) << what;
      ASSERT_EQ(o.rows->height(), c.h) << what;
      RgbaImage got(c.w, c.h);
      for (uint32_t y = 0; y < c.h; ++y) ASSERT_TRUE(o.rows->read_row(got.row(y)).ok()) << what << " row " << y;
      EXPECT_FALSE(o.rows->read_row(got.row(0)).ok()) << what;
      Status end = o.rows->finish();
      EXPECT_TRUE(end.ok()) << what << ": " << (end.ok() ? "" : end.error().full());
      EXPECT_EQ(got.pixels, img.pixels) << what;
    }
  }
  std::filesystem::remove(path);
}

// One buffer for every row, as crop uses: each row is unfiltered over the one before.
TEST(PngRows, OneBufferForEveryRow) {
  const RgbaImage img = random_image(300, 50, false, 8);
  const Written written = write_png_rows(img, 4, {4, 3, 2, 1}, 4096);
  const std::string path = temp_file("one-buffer.png", {});
  for (const Way& way : kWays) {
    Opened o = open_rows(written.png, way.from_file, way.threading, path);
    ASSERT_TRUE(o.rows) << way.name;
    std::vector<uint8_t> row(size_t{img.width} * 4);
    for (uint32_t y = 0; y < img.height; ++y) {
      ASSERT_TRUE(o.rows->read_row(row.data()).ok()) << way.name;
      ASSERT_EQ(std::memcmp(row.data(), img.row(y), row.size()), 0) << way.name << " row " << y;
    }
    EXPECT_TRUE(o.rows->finish().ok()) << way.name;
  }
  std::filesystem::remove(path);
}

size_t find_chunk(const std::vector<uint8_t>& png, const char* type, size_t nth = 0) {
  for (size_t p = 8; p + 8 <= png.size();) {
    const uint32_t len = uint32_t{png[p]} << 24 | uint32_t{png[p + 1]} << 16 | uint32_t{png[p + 2]} << 8 | png[p + 3];
    if (std::memcmp(&png[p + 4], type, 4) == 0 && nth-- == 0) return p;
    p += 12 + len;
  }
  return 0;
}

// A damaged file fails the same way however much of it is read before finish(), on threads or
// not: all rows, one row, or one row and the rest discarded (as crop does before it encodes).
TEST(PngRows, DamageIsReportedHoweverMuchIsRead) {
  const RgbaImage img = random_image(700, 90, false, 12);
  const Written good = write_png_rows(img, 4, {0, 1, 2, 3, 4}, 5000, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> png;
    const char* message;
  };
  std::vector<Case> cases;
  auto damaged = [&](const char* name, const char* message, auto&& edit) {
    std::vector<uint8_t> png = good.png;
    edit(png);
    cases.push_back({name, std::move(png), message});
  };
  damaged("CRC of an IDAT in the middle", "PNG decoding failed: IDAT: CRC error",
          [&](auto& png) { png[find_chunk(png, "IDAT", 20) + 100] ^= 1; });
  damaged("CRC of the last IDAT", "PNG decoding failed: IDAT: CRC error", [&](auto& png) {
    const size_t last = find_chunk(png, "tIME") - 1;  // the last byte of the last IDAT's CRC
    png[last] ^= 1;
  });
  damaged("cut in the image data", "PNG decoding failed: unexpected end of PNG data",
          [&](auto& png) { png.resize(find_chunk(png, "IDAT", 30) + 50); });
  damaged("cut before IEND", "PNG decoding failed: unexpected end of PNG data",
          [&](auto& png) { png.resize(find_chunk(png, "IEND")); });
  damaged("IEND with a bad CRC", "PNG decoding failed: IEND: CRC error", [&](auto& png) { png.back() ^= 1; });
  {
    // A stream that stops early, in well-formed chunks.
    std::vector<uint8_t> png(good.png.begin(),
                             good.png.begin() + static_cast<std::ptrdiff_t>(find_chunk(good.png, "IDAT")));
    put_chunk(png, "IDAT", std::vector<uint8_t>(good.zlib.begin(), good.zlib.begin() + good.zlib.size() / 2));
    put_chunk(png, "IEND", {});
    cases.push_back({"short stream", png, "PNG decoding failed: Not enough image data"});
  }
  {
    // A deflate block of the reserved type 3 right after the zlib header.
    std::vector<uint8_t> z = good.zlib;
    z[2] |= 0x06;
    std::vector<uint8_t> png(good.png.begin(),
                             good.png.begin() + static_cast<std::ptrdiff_t>(find_chunk(good.png, "IDAT")));
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    cases.push_back({"invalid deflate data", png, "PNG decoding failed: IDAT: invalid compressed data"});
  }
  {
    // A filter byte of 5 on the last row.
    RgbaImage bad = img;
    Written w = write_png_rows(bad, 4, {1}, 5000, 1);
    std::vector<uint8_t> raw;
    uLongf size = w.zlib.size() * 2 + 1024;
    raw.resize(size_t{img.width * 4 + 1} * img.height);
    uLongf raw_size = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &raw_size, w.zlib.data(), w.zlib.size()), Z_OK);
    raw[size_t{img.width * 4 + 1} * (img.height - 1)] = 5;
    std::vector<uint8_t> z(compressBound(raw.size()));
    size = z.size();
    compress2(z.data(), &size, raw.data(), raw.size(), 1);
    z.resize(size);
    std::vector<uint8_t> png(good.png.begin(),
                             good.png.begin() + static_cast<std::ptrdiff_t>(find_chunk(good.png, "IDAT")));
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    cases.push_back({"filter 5 on the last row", png, "PNG decoding failed: bad adaptive filter value"});
  }
  enum class Read { All, One, OneThenDiscard };
  const std::string path = temp_file("damaged-rows.png", {});
  for (const Case& c : cases) {
    for (const Way& way : kWays) {
      for (Read read : {Read::All, Read::One, Read::OneThenDiscard}) {
        const std::string what = std::string(c.name) + ", " + way.name + ", read " +
                                 (read == Read::All   ? "all"
                                  : read == Read::One ? "one"
                                                      : "one then discard");
        Opened o = open_rows(c.png, way.from_file, way.threading, path);
        ASSERT_TRUE(o.rows) << what;
        std::vector<uint8_t> row(size_t{img.width} * 4);
        Status st = o.rows->read_row(row.data());
        for (uint32_t y = 1; st.ok() && read == Read::All && y < img.height; ++y) st = o.rows->read_row(row.data());
        if (read == Read::OneThenDiscard) o.rows->discard_rest();
        if (st.ok()) st = o.rows->finish();
        ASSERT_FALSE(st.ok()) << what;
        EXPECT_EQ(st.error().full(), c.message) << what;
      }
    }
  }
  std::filesystem::remove(path);
}

// A reader dropped part-way (a command failing on something else) stops its threads.
TEST(PngRows, DroppedReadersStopTheirThreads) {
  const RgbaImage img = random_image(1024, 80, false, 13);
  const Written written = write_png_rows(img, 4, {1, 2}, 3000, 1);
  const std::string path = temp_file("dropped.png", {});
  for (const Way& way : kWays) {
    for (uint32_t taken : {0u, 1u, 79u}) {
      Opened o = open_rows(written.png, way.from_file, way.threading, path);
      ASSERT_TRUE(o.rows) << way.name;
      std::vector<uint8_t> row(size_t{img.width} * 4);
      for (uint32_t y = 0; y < taken; ++y) ASSERT_TRUE(o.rows->read_row(row.data()).ok()) << way.name;
      if (taken == 1) o.rows->discard_rest();
      o.rows.reset();
    }
  }
  std::filesystem::remove(path);
}

// Only 8-bit RGB and RGBA without interlacing or a transparency chunk are taken; the rest (and
// what is not a PNG) is left to libpng, with no error.
TEST(PngRows, OtherDepthsColourTypesAndInterlacingAreLeftToLibpng) {
  struct Case {
    const char* name;
    uint8_t depth, colour, interlace;
    bool trns;
    bool taken;
  };
  const Case cases[] = {
      {"RGBA 8", 8, 6, 0, false, true},
      {"RGB 8", 8, 2, 0, false, true},
      {"RGBA 16", 16, 6, 0, false, false},
      {"RGB 16", 16, 2, 0, false, false},
      {"grey 1", 1, 0, 0, false, false},
      {"grey 8", 8, 0, 0, false, false},
      {"grey alpha 8", 8, 4, 0, false, false},
      {"palette 8", 8, 3, 0, false, false},
      {"RGB 8 interlaced", 8, 2, 1, false, false},
      {"RGB 8 with tRNS", 8, 2, 0, true, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put32(ihdr, 4);
    put32(ihdr, 4);
    ihdr.insert(ihdr.end(), {c.depth, c.colour, 0, 0, c.interlace});
    put_chunk(png, "IHDR", ihdr);
    if (c.trns) put_chunk(png, "tRNS", {0, 1, 0, 2, 0, 3});
    put_chunk(png, "IDAT", {0x78, 0x01});
    put_chunk(png, "IEND", {});
    PngRows::Source source;
    source.bytes = png;
    auto r = PngRows::open(source, kAny);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r != nullptr, c.taken) << c.name;
  }
}

}  // namespace
}  // namespace tandrel::image
