/*
 * Tests how texture images in several formats become 8-bit RGBA pixels or PNG textures, and how
 * their total size is limited. Inputs are made on the spot with libpng, TurboJPEG, ffmpeg or by
 * hand, then go through decode_texture_image directly or through reencode_texture_png and back.
 * Comparing the pixels covers channel order, alpha and row order. Damaged or oversized inputs must
 * come back as errors.
 */
#include "native_model/texture.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace tandrel::native_model {
namespace {

// A PNG of any colour type and depth, written with libpng's low-level API.
std::vector<std::uint8_t> make_png(std::uint32_t w, std::uint32_t h, int color_type, int depth,
                                   const std::vector<std::uint8_t>& raw_rows) {
  // Works for any pixel format because the caller supplies rows already packed the way PNG stores
  // them, 16-bit samples with the high byte first.
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands over the encoded data piece by piece, and the callback appends each piece to out,
  // which it gets back through the io pointer.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The row length comes from the data rather than from width and depth, so raw_rows must hold
  // exactly h rows of equal size.
  const std::size_t row_bytes = raw_rows.size() / h;
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(raw_rows.data() + y * row_bytes));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(TextureReencode, ChannelExtractionAndWholeImage) {
  const std::vector<std::uint8_t> rgba = {10, 200, 30, 40, 1, 2, 3, 4};
  const auto png = make_png(2, 1, PNG_COLOR_TYPE_RGBA, 8, rgba);
  struct Case {
    std::optional<std::uint8_t> channel;
    std::vector<std::uint8_t> expected;
  };
  // Without a channel the image passes through with its alpha. With one, that channel is copied to
  // red, green and blue and alpha becomes 255: channel 1 of the first pixel gives 200, 200, 200,
  // 255. Channel 3 turns alpha itself into grey.
  const Case cases[] = {
      {std::nullopt, rgba},
      {0, {10, 10, 10, 255, 1, 1, 1, 255}},
      {1, {200, 200, 200, 255, 2, 2, 2, 255}},
      {2, {30, 30, 30, 255, 3, 3, 3, 255}},
      {3, {40, 40, 40, 255, 4, 4, 4, 255}},
  };
  for (const auto& c : cases) {
    auto tex = reencode_texture_png(png, c.channel, TextureSlot::map_Pr);
    ASSERT_TRUE(tex.ok()) << tex.error().full();
    EXPECT_EQ(tex->slot, TextureSlot::map_Pr);
    // PNG bytes may differ between encoders, so the result is decoded again and compared as
    // pixels.
    auto back = decode_texture_image(tex->png);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->width, 2u);
    EXPECT_EQ(back->pixels, c.expected);
  }
}

TEST(TextureReencode, GreyPaletteAndSixteenBitBecomeRgba8) {
  // Grey 8-bit.
  auto grey = decode_texture_image(make_png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {7, 250}));
  ASSERT_TRUE(grey.ok()) << grey.error().full();
  EXPECT_EQ(grey->pixels, (std::vector<std::uint8_t>{7, 7, 7, 255, 250, 250, 250, 255}));
  // 16-bit RGB: big-endian samples scaled to 8 bits.
  auto deep = decode_texture_image(make_png(1, 1, PNG_COLOR_TYPE_RGB, 16, {0xff, 0xff, 0x80, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(deep.ok()) << deep.error().full();
  // The full value 0xffff becomes 255 and the middle value 0x8000 becomes 128. RGB has no alpha,
  // so the pixel is opaque.
  EXPECT_EQ(deep->pixels, (std::vector<std::uint8_t>{255, 128, 0, 255}));
  // Grey + alpha 16-bit.
  auto ga = decode_texture_image(make_png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0x40, 0x00, 0xff, 0xff}));
  ASSERT_TRUE(ga.ok());
  EXPECT_EQ(ga->pixels, (std::vector<std::uint8_t>{64, 64, 64, 255}));
}

TEST(TextureReencode, JpegByContent) {
  tjhandle h = tjInitCompress();
  std::vector<std::uint8_t> rgb(16 * 8 * 3, 128);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // The pitch is 16 * 3 bytes because the rows have no padding. With a null output pointer the
  // library allocates the buffer itself, hence tjFree once the bytes have been copied.
  ASSERT_EQ(tjCompress2(h, rgb.data(), 16, 16 * 3, 8, TJPF_RGB, &jpeg, &size, TJSAMP_444, 95, 0), 0);
  std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(h);
  // No file name or type is passed along, so the format has to be recognised from the bytes.
  auto tex = reencode_texture_png(bytes, std::nullopt, TextureSlot::map_Kd);
  ASSERT_TRUE(tex.ok()) << tex.error().full();
  auto back = decode_texture_image(tex->png);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, 16u);
  EXPECT_EQ(back->height, 8u);
  // JPEG is lossy, so the grey may be off by a little. Alpha is exact because the format has none
  // and it is filled in as 255.
  EXPECT_NEAR(back->pixels[0], 128, 2);
  EXPECT_EQ(back->pixels[3], 255);
}

TEST(TextureReencode, SizeLimitsAndDamagedInput) {
  // Limits come from the header: a 1-row image of 8192 is decoded, 8193 is refused before its
  // pixels are read.
  std::vector<std::uint8_t> row8192(8192, 9);
  EXPECT_TRUE(decode_texture_image(make_png(8192, 1, PNG_COLOR_TYPE_GRAY, 8, row8192)).ok());
  std::vector<std::uint8_t> row8193(8193, 9);
  auto wide = decode_texture_image(make_png(8193, 1, PNG_COLOR_TYPE_GRAY, 8, row8193));
  ASSERT_FALSE(wide.ok());
  // The same 8193 bytes now serve as 8193 rows of one pixel, which shows that the height is
  // limited as well as the width.
  auto tall = decode_texture_image(make_png(1, 8193, PNG_COLOR_TYPE_GRAY, 8, row8193));
  ASSERT_FALSE(tall.ok());

  auto png = make_png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {1, 2});
  // The closing IEND chunk takes 12 bytes, so cutting 20 also removes the checksum and the last
  // bytes of the pixel data.
  png.resize(png.size() - 20);
  EXPECT_FALSE(decode_texture_image(png).ok());
  const std::string text = "GIF89a not supported";
  auto unknown = decode_texture_image({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full(), "unsupported texture image format");
}

// TGA and BMP files written by an independent encoder (ffmpeg) from a PNG of known pixels.
TEST(TextureReencode, TgaAndBmpFromAnotherEncoder) {
  if (!testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  // 3 x 2 so BMP rows need padding; distinct colours and alphas.
  const RgbaImage source{
      3, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 255, 200, 100, 50, 40, 1, 2, 3, 255}};
  auto png = encode_png_rgba(source);
  ASSERT_TRUE(png.ok());
  testing::TempDir dir;
  const auto in = dir / "in.png";
  testing::write_file(in, std::string(png->begin(), png->end()));
  struct Case {
    const char* file;
    const char* args;
    // False for files stored with three bytes per pixel: they have no alpha, so the decoder is
    // expected to report 255 throughout.
    bool keeps_alpha;
  };
  // The TGA cases cover run-length and raw storage, each with and without alpha; the BMP cases
  // differ in alpha alone.
  const Case cases[] = {
      {"rle.tga", "-pix_fmt bgra -rle 1", true},   {"raw.tga", "-pix_fmt bgra -rle 0", true},
      {"rgb.tga", "-pix_fmt bgr24 -rle 0", false}, {"rgb_rle.tga", "-pix_fmt bgr24 -rle 1", false},
      {"rgba.bmp", "-pix_fmt bgra", true},         {"rgb.bmp", "-pix_fmt bgr24", false},
  };
  for (const auto& c : cases) {
    const auto out = dir / c.file;
    auto r = testing::run_command("ffmpeg -hide_banner -loglevel error -y -i '" + in.string() + "' " + c.args + " '" +
                                  out.string() + "'");
    // A failed conversion stops the test here, before a missing file could be mistaken for a
    // decoding error.
    ASSERT_EQ(r.status, 0) << r.output;
    auto decoded = decode_texture_image(testing::read_file(out));
    ASSERT_TRUE(decoded.ok()) << c.file << ": " << decoded.error().full();
    EXPECT_EQ(decoded->width, 3u) << c.file;
    EXPECT_EQ(decoded->height, 2u) << c.file;
    // The pixels must equal the source exactly, including the colour of the pixel whose alpha is
    // 0, so colour must not be multiplied by alpha.
    std::vector<std::uint8_t> expected = source.pixels;
    if (!c.keeps_alpha)
      for (std::size_t k = 3; k < expected.size(); k += 4) expected[k] = 255;
    EXPECT_EQ(decoded->pixels, expected) << c.file;
  }
}

TEST(TextureReencode, ColourMappedGreyAndDamagedTga) {
  // 1 x 2, bottom-left origin, two 24-bit palette entries; the first stored row is the bottom.
  std::vector<std::uint8_t> mapped = {0,
                                      1,
                                      1,
                                      0,
                                      0,
                                      2,
                                      0,
                                      24,
                                      0,
                                      0,
                                      0,
                                      0,
                                      1,
                                      0,
                                      2,
                                      0,
                                      8,
                                      0,
                                      /* palette BGR */ 255,
                                      0,
                                      0,
                                      0,
                                      0,
                                      255,
                                      /* indices */ 1,
                                      0};
  auto m = decode_texture_image(mapped);
  ASSERT_TRUE(m.ok()) << m.error().full();
  // The stored indices are 1 and then 0, but the first one belongs to the bottom row. The result
  // runs from the top, so entry 0 (blue) comes before entry 1 (red).
  EXPECT_EQ(m->pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 0, 0, 255}));
  // Grey with alpha, top-left origin, one repeated RLE packet.
  std::vector<std::uint8_t> grey = {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 16, 0x20, 0x81, 90, 7};
  auto g = decode_texture_image(grey);
  ASSERT_TRUE(g.ok()) << g.error().full();
  // One stored pair of grey 90 and alpha 7 fills both pixels, with the grey spread over the three
  // colour channels.
  EXPECT_EQ(g->pixels, (std::vector<std::uint8_t>{90, 90, 90, 7, 90, 90, 90, 7}));

  auto run_too_long = grey;
  // The run now covers three pixels, one more than the 2 x 1 image holds. It must be refused
  // rather than cut short.
  run_too_long[18] = 0x82;
  EXPECT_FALSE(decode_texture_image(run_too_long).ok());
  auto short_data = mapped;
  // Drops the last index, leaving one of the two pixels without data.
  short_data.pop_back();
  EXPECT_FALSE(decode_texture_image(short_data).ok());
  auto bad_index = mapped;
  // The palette has two entries, so index 5 lies outside it.
  bad_index.back() = 5;
  EXPECT_FALSE(decode_texture_image(bad_index).ok());
  // A header claiming the largest size with one run packet of data is refused as it stands.
  std::vector<std::uint8_t> claims_all = grey;
  claims_all[12] = claims_all[14] = 0;
  claims_all[13] = claims_all[15] = 0x20;  // 8192 x 8192
  auto claimed = decode_texture_image(claims_all);
  ASSERT_FALSE(claimed.ok());
  // A side of 8192 is within the size limit, so the refusal has to come from comparing the claimed
  // pixels with the data that is there.
  EXPECT_EQ(claimed.error().full(), "TGA decoding failed: truncated image data");
}

// The two halves less one byte leave room for exactly one more. Reaching the total is allowed; the
// next byte fails.
TEST(TextureBudget, FailsOncePastTheTotal) {
  TextureBudget budget;
  EXPECT_TRUE(budget.add_bytes(ConverterLimits::texture_total_bytes / 2).ok());
  EXPECT_TRUE(budget.add_bytes(ConverterLimits::texture_total_bytes / 2 - 1).ok());
  SceneTexture one;
  // The budget counts the length of the PNG data, so a single byte that is no real image will do.
  one.png.resize(1);
  EXPECT_TRUE(budget.add(one).ok());  // exactly at the limit
  // Adding the same texture again counts again, which takes the sum one byte past the limit.
  auto over = budget.add(one);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full(), "model textures exceed 256 MiB");
}

}  // namespace
}  // namespace tandrel::native_model
