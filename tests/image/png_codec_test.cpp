/*
 * Checks PNG decoding and fast encoding against pixels known beforehand. Decoder inputs come from
 * the fixture writer or from libpng, and go through the memory, file and row readers, which must
 * agree on the pixels. Damaged files must give the same message in each reader, with the row
 * reader reporting it from finish() after one good row. Encoder output takes the opposite path:
 * libpng decodes it, then zlib unpacks the joined image data. Random images take fixed seeds, so a
 * failure can be repeated.
 */
#include "image/png_codec.hpp"

#include <png.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "png_fixtures.hpp"

namespace tandrel::image {
namespace {

using namespace testing_png;

// Every way the program reads a PNG: from memory, from a file, and row by row.
void expect_all_readers(const std::vector<uint8_t>& png, const RgbaImage& expected, const std::string& what) {
  auto memory = decode_png(png, kAny);
  // A failed ASSERT returns from this helper only, so the calling test still goes on to its next
  // image.
  ASSERT_TRUE(memory.ok()) << what << ": " << memory.error().full();
  EXPECT_EQ(memory->pixels, expected.pixels) << what;
  // The name carries the process id, so test processes running side by side don't overwrite each
  // other's file. Calls within one process reuse it.
  const std::string path = temp_file("read.png", png);
  auto file = decode_png_file(path, kAny);
  ASSERT_TRUE(file.ok()) << what << ": " << file.error().full();
  EXPECT_EQ(file->pixels, expected.pixels) << what;
  auto reader = PngRowReader::open(path, kAny);
  ASSERT_TRUE(reader.ok()) << what;
  // Adam7 spreads the image over seven passes, so rows don't arrive complete from top to bottom.
  // For such files only open() is checked here.
  if (!(*reader)->interlaced()) {
    RgbaImage rows(expected.width, expected.height);
    for (uint32_t y = 0; y < rows.height; ++y)
      ASSERT_TRUE((*reader)->read_row(rows.row(y)).ok()) << what << " row " << y;
    EXPECT_TRUE((*reader)->finish().ok()) << what;
    EXPECT_EQ(rows.pixels, expected.pixels) << what;
  }
  std::filesystem::remove(path);
}

TEST(PngDecode, EveryFilterWidthAndChunkingGivesTheWrittenPixels) {
  struct Case {
    uint32_t w, h;
    int bpp;
    // Used in rotation: {1, 2, 3, 4, 0} over 7 rows gives 1, 2, 3, 4, 0, 1, 2.
    std::vector<uint8_t> filters;
    // Most compressed bytes per IDAT chunk. With 1, each chunk carries a single byte, so the
    // reader must resume the zlib stream across every chunk border.
    size_t chunk;
  };
  const Case cases[] = {
      {1, 1, 4, {0}, 1 << 20},
      {1, 9, 3, {4}, 3},
      {2, 7, 4, {1, 2, 3, 4, 0}, 5},
      {3, 5, 3, {3}, 1},
      {17, 33, 4, {4, 3, 2, 1, 0}, 64},
      {64, 40, 3, {1, 4, 2, 3}, 8192},
      {301, 121, 4, {0, 1, 2, 3, 4, 4, 3}, 100000},
      {257, 90, 3, {2, 4}, 1 << 20},
      // Large enough for the reading threads and for an image grown in many bands.
      {1500, 800, 4, {1, 2, 4, 3}, 1 << 16},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    // With 3 bytes per pixel the alpha is not stored, so the source must be opaque to equal the
    // RGBA that is read back.
    const RgbaImage img = random_image(c.w, c.h, c.bpp == 3, seed++);
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " bpp " + std::to_string(c.bpp) +
                             " chunk " + std::to_string(c.chunk);
    expect_all_readers(write_png_rows(img, c.bpp, c.filters, c.chunk).png, img, what);
  }
}

// Colour types, depths and interlacing the row reader leaves to libpng still decode as before.
TEST(PngDecode, FilesLeftToLibpngDecodeTheSame) {
  // Neither 37 nor 23 is a multiple of 8, so the Adam7 grid is cut off at the right and bottom
  // edges.
  const RgbaImage img = random_image(37, 23, false, 9);
  // Interlaced RGBA, through libpng's writer.
  std::vector<uint8_t> interlaced;
  {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng takes a plain function pointer, so the lambda can't capture; the output vector
    // reaches it through the io pointer.
    png_set_write_fn(
        png, &interlaced,
        [](png_structp p, png_bytep d, png_size_t n) {
          auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
          v->insert(v->end(), d, d + n);
        },
        nullptr);
    png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Returns 7 for Adam7. Every pass must be given all rows, and libpng picks out the pixels that
    // belong to it.
    const int passes = png_set_interlace_handling(png);
    for (int p = 0; p < passes; ++p)
      for (uint32_t y = 0; y < img.height; ++y) png_write_row(png, img.row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
  }
  expect_all_readers(interlaced, img, "interlaced");
  // Grey, and RGB with a palette (colour map) and transparency, through the simplified writer.
  auto simplified = [&](uint32_t format) {
    png_image w{};
    w.version = PNG_IMAGE_VERSION;
    w.width = img.width;
    w.height = img.height;
    w.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // This call writes no data and only sets size, which the buffer below needs.
    EXPECT_TRUE(png_image_write_get_memory_size(w, size, 0, img.pixels.data(), 0, nullptr));
    std::vector<uint8_t> rgba_png(size);
    EXPECT_TRUE(png_image_write_to_memory(&w, rgba_png.data(), &size, 0, img.pixels.data(), 0, nullptr));
    // Read back in the wanted format, write that, and expect what libpng reads as RGBA.
    png_image r{};
    r.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&r, rgba_png.data(), size));
    // Must be set between begin and finish: PNG_IMAGE_SIZE and the conversion both depend on it.
    // For 37x23, grey takes 851 bytes and grey with alpha 1702.
    r.format = format;
    std::vector<uint8_t> samples(PNG_IMAGE_SIZE(r)), colormap(256 * 4);
    EXPECT_TRUE(png_image_finish_read(&r, nullptr, samples.data(), 0, colormap.data()));
    r.opaque = nullptr;
    png_alloc_size_t out_size = 0;
    EXPECT_TRUE(png_image_write_get_memory_size(r, out_size, 0, samples.data(), 0, colormap.data()));
    std::vector<uint8_t> out(out_size);
    EXPECT_TRUE(png_image_write_to_memory(&r, out.data(), &out_size, 0, samples.data(), 0, colormap.data()));
    out.resize(out_size);
    return out;
  };
  for (uint32_t format : {uint32_t{PNG_FORMAT_GRAY}, uint32_t{PNG_FORMAT_GA}, uint32_t{PNG_FORMAT_RGBA_COLORMAP}}) {
    const std::vector<uint8_t> png = simplified(format);
    png_image r{};
    r.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&r, png.data(), png.size()));
    r.format = PNG_FORMAT_RGBA;
    // Turning the image into grey or a palette loses colour, so img can't serve as the reference;
    // libpng's own RGBA reading does.
    RgbaImage expected(img.width, img.height);
    ASSERT_TRUE(png_image_finish_read(&r, nullptr, expected.pixels.data(), 0, nullptr));
    expect_all_readers(png, expected, "format " + std::to_string(format));
  }
}

TEST(PngDecode, DamagedImageDataIsRefusedInEveryReader) {
  const RgbaImage img = random_image(64, 48, false, 3);
  // The 48 rows make 48 * 257 = 12336 bytes before compression, largely noise, so 700-byte chunks
  // give the several IDATs that the cases below index into.
  const Written good = write_png_rows(img, 4, {0, 1, 2, 3, 4}, 700);
  // Returns the offset of the length field of the chunk numbered nth, counting from 0 among those
  // of that type, or 0 if there is none. nth drops only on a type match, because && stops early.
  auto find = [&](const std::vector<uint8_t>& png, const char* type, size_t nth = 0) {
    for (size_t p = 8; p + 8 <= png.size();) {
      const uint32_t len = uint32_t{png[p]} << 24 | uint32_t{png[p + 1]} << 16 | uint32_t{png[p + 2]} << 8 | png[p + 3];
      if (std::memcmp(&png[p + 4], type, 4) == 0 && nth-- == 0) return p;
      // Length, type and CRC take 4 bytes each around the data.
      p += 12 + len;
    }
    return size_t{0};
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> png;
    const char* message;
  };
  std::vector<Case> cases;
  {
    auto png = good.png;
    // Length and type fill the first 8 bytes, so this hits data byte 12 while the stored CRC stays
    // as it was.
    png[find(png, "IDAT", 2) + 20] ^= 0x40;  // a flipped bit inside an IDAT chunk
    cases.push_back({"IDAT CRC", png, "PNG decoding failed: IDAT: CRC error"});
  }
  {
    auto png = good.png;
    // Keeps the chunk's length, type and 22 bytes of data.
    png.resize(find(png, "IDAT", 3) + 30);  // the file ends inside the image data
    cases.push_back({"cut in IDAT", png, "PNG decoding failed: unexpected end of PNG data"});
  }
  {
    auto png = good.png;
    png.resize(find(png, "IEND"));  // everything but IEND
    cases.push_back({"no IEND", png, "PNG decoding failed: unexpected end of PNG data"});
  }
  {
    // Well-formed chunks around a compressed stream that stops early.
    Written w = write_png_rows(img, 4, {1}, 1 << 20);
    const size_t at = find(w.png, "IDAT");
    std::vector<uint8_t> png(w.png.begin(), w.png.begin() + at);
    // put_chunk computes a matching CRC, so the early end of the stream is the only fault left to
    // report.
    put_chunk(png, "IDAT", std::vector<uint8_t>(w.zlib.begin(), w.zlib.begin() + w.zlib.size() / 2));
    put_chunk(png, "IEND", {});
    cases.push_back({"short stream", png, "PNG decoding failed: Not enough image data"});
  }
  {
    // A filter byte of 5 on the last row.
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < 4; ++y) {
      // Rows 0 to 2 use filter 0 and stay readable, which the first read_row below relies on.
      raw.push_back(y == 3 ? 5 : 0);
      raw.insert(raw.end(), img.row(y), img.row(y) + 64 * 4);
    }
    uLongf size = compressBound(raw.size());
    std::vector<uint8_t> z(size);
    compress2(z.data(), &size, raw.data(), raw.size(), 6);
    z.resize(size);
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put32(ihdr, 64);
    put32(ihdr, 4);
    // Bit depth 8 and colour type 6 (RGBA), then the default compression and filter methods and no
    // interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    cases.push_back({"filter 5", png, "PNG decoding failed: bad adaptive filter value"});
  }
  for (const auto& c : cases) {
    auto memory = decode_png(c.png, kAny);
    ASSERT_FALSE(memory.ok()) << c.name;
    EXPECT_EQ(memory.error().full(), c.message) << c.name;
    const std::string path = temp_file("damaged.png", c.png);
    auto file = decode_png_file(path, kAny);
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_EQ(file.error().full(), c.message) << c.name;
    // Reading only the first row leaves the damage to finish().
    auto reader = PngRowReader::open(path, kAny);
    ASSERT_TRUE(reader.ok()) << c.name;
    std::vector<uint8_t> row(size_t{(*reader)->width()} * 4);
    // The damage lies further on, so it must not surface with this row.
    ASSERT_TRUE((*reader)->read_row(row.data()).ok()) << c.name;
    // finish() may be called with rows still unread; it has to work through the rest of the file
    // to find the fault.
    Status tail = (*reader)->finish();
    ASSERT_FALSE(tail.ok()) << c.name;
    EXPECT_EQ(tail.error().full(), c.message) << c.name;
    std::filesystem::remove(path);
  }
}

TEST(PngDecode, SizeCheckRunsBeforeAnyPixelIsDecoded) {
  const RgbaImage img = random_image(40, 30, false, 4);
  const Written w = write_png_rows(img, 4, {1}, 1 << 20);
  // Zeros make the size checks below fail if the callback is never run.
  uint32_t seen_w = 0, seen_h = 0;
  const DecodeLimits refuse = [&](uint32_t width, uint32_t height) -> Status {
    seen_w = width;
    seen_h = height;
    return Error("too big");
  };
  auto r = decode_png(w.png, refuse);
  ASSERT_FALSE(r.ok());
  // The callback's error comes back as it is, without the "PNG decoding failed" prefix of the
  // damage cases.
  EXPECT_EQ(r.error().full(), "too big");
  EXPECT_EQ(seen_w, 40u);
  EXPECT_EQ(seen_h, 30u);
}

TEST(PngEncode, FastOutputDecodesToTheSamePixelsInLibpng) {
  struct Case {
    uint32_t w, h;
    bool opaque;
  };
  // One piece, a few pieces, a piece per row, and many rows per piece.
  const Case cases[] = {{1, 1, false},     {5, 3, true},     {3000, 700, false},
                        {70000, 3, false}, {1, 9000, false}, {1024, 1024, true}};
  unsigned seed = 20;
  for (const auto& c : cases) {
    const RgbaImage img = random_image(c.w, c.h, c.opaque, seed++);
    auto png = encode_png(img, PngSpeed::Fast);
    ASSERT_TRUE(png.ok());
    png_image r{};
    r.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&r, png->data(), png->size())) << r.message;
    r.format = PNG_FORMAT_RGBA;
    // Sized from the decoded header. Equal widths and equal pixel counts together also prove equal
    // heights.
    RgbaImage back(r.width, r.height);
    ASSERT_TRUE(png_image_finish_read(&r, nullptr, back.pixels.data(), 0, nullptr)) << r.message;
    EXPECT_EQ(back.width, img.width);
    EXPECT_EQ(back.pixels, img.pixels) << c.w << "x" << c.h;
    // zlib's own check of the whole stream (libpng's reader lets a wrong Adler-32 pass).
    std::vector<uint8_t> stream;
    // One zlib stream may span several IDAT chunks, so their data is joined in file order before
    // unpacking.
    for (size_t p = 8; p + 8 <= png->size();) {
      const uint8_t* q = png->data() + p;
      const uint32_t len = uint32_t{q[0]} << 24 | uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3];
      if (std::memcmp(q + 4, "IDAT", 4) == 0) stream.insert(stream.end(), q + 8, q + 8 + len);
      p += 12 + len;
    }
    // One filter byte and 4 bytes per pixel in each row: 5x3 gives 21 * 3 = 63. The encoder must
    // therefore keep RGBA for opaque images too.
    std::vector<uint8_t> raw((size_t{c.w} * 4 + 1) * c.h);
    uLongf raw_size = raw.size();
    // raw_size goes in as the capacity and comes out as the bytes written. Too much data fails
    // here, too little in the next check.
    EXPECT_EQ(uncompress(raw.data(), &raw_size, stream.data(), stream.size()), Z_OK) << c.w << "x" << c.h;
    EXPECT_EQ(raw_size, raw.size());
  }
}

}  // namespace
}  // namespace tandrel::image
