// Small images made by the tests themselves: PNG with extra chunks, JPEG with an EXIF segment,
// animated WebP and GIF, and a temporary directory per test.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include "args/option_groups.hpp"
#include "local/gif_animation.hpp"
#include "local/image_codec.hpp"
#include "local/local_image.hpp"

namespace tandrel::local::testing {

// The --file, --output, --overwrite and --json part of a local image command's record.
inline args::OutputArgs output_args(const std::string& file, const std::string& output, bool overwrite, bool json) {
  // The field order is fixed here, so callers pass the two flags as bare booleans: overwrite
  // first, then json.
  args::OutputArgs o;
  o.file = file;
  o.output = output;
  o.overwrite = overwrite;
  o.json = json;
  return o;
}

// The delivery of a command run with --no-attach.
inline const LocalDeliveryArgs kNoAttach{true, nullptr};

// The directory exists as soon as the object is built and goes, with everything in it, when the
// object is destroyed. Paths from file() are useful only while the object lives, so tests declare
// it first.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // The process id keeps test processes running at the same time apart, and the random number
    // separates several directories within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("tandrel-local-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used because a destructor must not throw. A failed
    // removal is ignored and does not fail the test.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces any earlier contents of the file. The parent directory must already exist, because the
// stream creates only the file itself.
inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An image whose pixel (x, y) has a colour unique to its position.
inline RgbaImage pattern_image(uint32_t w, uint32_t h, uint8_t alpha = 255) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      // Each channel wraps at 256. Green alone fixes y and red then fixes x, since 5 and 7 are
      // odd, so colours differ within any 256 x 256 area. Past that they repeat: (0, 0) and (256,
      // 0) both give 0, 3, 0.
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 5 + 3);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = alpha;
    }
  return img;
}

inline RgbaImage solid_image(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  RgbaImage img(w, h);
  // Widening w first makes the product a size_t, so it is not cut to 32 bits before the
  // comparison.
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    img.pixels[i * 4] = r;
    img.pixels[i * 4 + 1] = g;
    img.pixels[i * 4 + 2] = b;
    img.pixels[i * 4 + 3] = a;
  }
  return img;
}

// Covers x up to but not including x + w, and likewise for y: x 20 with w 10 fills columns 20 to
// 29. Nothing is clipped here, so the caller keeps the rectangle inside the image.
inline void fill_rect(RgbaImage& img, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t a = 255) {
  for (uint32_t yy = y; yy < y + h; ++yy)
    for (uint32_t xx = x; xx < x + w; ++xx) {
      uint8_t* p = img.at(xx, yy);
      p[0] = 200;
      p[1] = 10;
      p[2] = 10;
      p[3] = a;
    }
}

inline void write_png(const std::string& path, const RgbaImage& img) { write_bytes(path, encode_png(img).value()); }

// Inserts a chunk right after IHDR.
inline std::vector<uint8_t> png_with_chunk(const std::vector<uint8_t>& png, const std::string& type,
                                           const std::vector<uint8_t>& data) {
  // A PNG chunk is length, type, data and checksum in that order. The type must have exactly four
  // characters, because the checksum below counts on it.
  std::vector<uint8_t> chunk;
  const uint32_t len = static_cast<uint32_t>(data.size());
  // The length is big-endian and counts the data only, not the type or the checksum. Eight data
  // bytes give 0, 0, 0, 8 and a chunk of 20 bytes in all.
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<uint8_t>(len >> s));
  for (char c : type) chunk.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : data) chunk.push_back(b);
  // The checksum covers type and data but not the length, hence the start at offset 4.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(4 + data.size()));
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<uint8_t>(crc >> s));
  std::vector<uint8_t> out;
  out.reserve(png.size() + chunk.size());
  // The first 33 bytes are the 8-byte signature and the 25 bytes of IHDR: 4 length, 4 type, 13
  // data and 4 checksum. The input must be at least that long.
  for (size_t i = 0; i < 33; ++i) out.push_back(png[i]);
  for (uint8_t b : chunk) out.push_back(b);
  for (size_t i = 33; i < png.size(); ++i) out.push_back(png[i]);
  return out;
}

// A big-endian TIFF block with one orientation entry.
inline std::vector<uint8_t> exif_tiff(uint16_t orientation) {
  // The header names byte order, the number 42 and offset 8, where a directory with one entry
  // starts. The entry is tag 0x0112, type 3 (16-bit), count 1. A 16-bit value sits in the first
  // two bytes of its four-byte field, so two zeros follow it, and the last four zeros say that no
  // further directory exists. The block is 26 bytes long.
  return {'M',
          'M',
          0,
          42,
          0,
          0,
          0,
          8,
          0,
          1,
          0x01,
          0x12,
          0,
          3,
          0,
          0,
          0,
          1,
          static_cast<uint8_t>(orientation >> 8),
          static_cast<uint8_t>(orientation),
          0,
          0,
          0,
          0,
          0,
          0};
}

// Puts an APP1 segment directly after the start-of-image marker, where EXIF readers expect it, and
// leaves the encoded image data as it was.
inline std::vector<uint8_t> jpeg_with_orientation(const RgbaImage& img, uint16_t orientation) {
  const std::vector<uint8_t> jpeg = encode_jpeg(img, 95).value();
  std::vector<uint8_t> seg = {'E', 'x', 'i', 'f', 0, 0};
  for (uint8_t b : exif_tiff(orientation)) seg.push_back(b);
  // The segment length counts its own two bytes but not the marker: 6 for the Exif prefix, 26 for
  // the TIFF block and 2 give 34.
  const uint16_t len = static_cast<uint16_t>(seg.size() + 2);
  std::vector<uint8_t> out = {jpeg[0], jpeg[1], 0xFF, 0xE1, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  for (uint8_t b : seg) out.push_back(b);
  // Starts at 2 because the start-of-image marker was already copied in front of the segment.
  for (size_t i = 2; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
  return out;
}

// Frames differ only in red, which steps by 40 and wraps, so frame 6 has 240 and frame 7 has 24.
// Delays are in hundredths of a second: 10 for every frame when the list is empty, otherwise the
// list is repeated as often as needed.
inline std::vector<uint8_t> gif_animation(uint32_t w, uint32_t h, size_t frames, GifRepeat repeat,
                                          const std::vector<uint32_t>& delays_cs = {}) {
  GifEncoder enc(w, h, repeat);
  for (size_t i = 0; i < frames; ++i) {
    RgbaImage f = solid_image(w, h, static_cast<uint8_t>(i * 40), 100, 200, 255);
    (void)enc.add_frame(f, delays_cs.empty() ? 10 : delays_cs[i % delays_cs.size()]);
  }
  return enc.finish().value();
}

// An animated WebP from the libwebp animation encoder: `frames` lossless frames of `frame`, the
// first pixel's red value changed from the second frame on; empty when the encoder fails.
inline std::vector<uint8_t> webp_animation(RgbaImage frame, int frames) {
  WebPAnimEncoderOptions options;
  if (!WebPAnimEncoderOptionsInit(&options)) return {};
  WebPAnimEncoder* encoder =
      WebPAnimEncoderNew(static_cast<int>(frame.width), static_cast<int>(frame.height), &options);
  if (encoder == nullptr) return {};
  for (int i = 0; i < frames; ++i) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    // This must be set before the import, which fills either the ARGB or the YUV planes according
    // to it. Lossless coding works on ARGB.
    picture.use_argb = 1;
    picture.width = static_cast<int>(frame.width);
    picture.height = static_cast<int>(frame.height);
    WebPPictureImportRGBA(&picture, frame.pixels.data(), static_cast<int>(frame.width * 4));
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    // The third argument is the frame's start time in milliseconds, so frames begin at 0, 100, 200
    // and so on.
    WebPAnimEncoderAdd(encoder, &picture, i * 100, &config);
    WebPPictureFree(&picture);
    // The encoder may merge a frame that equals the one before it, so this change keeps the second
    // frame apart from the first. The image was passed by value, and the caller's copy stays as it
    // was.
    frame.pixels[0] = 200;
  }
  // A null picture ends the input and its timestamp closes the last frame: with two frames, the
  // second runs from 100 to 200 ms.
  WebPAnimEncoderAdd(encoder, nullptr, frames * 100, nullptr);
  WebPData data;
  WebPDataInit(&data);
  std::vector<uint8_t> out;
  // The bytes are copied out before WebPDataClear frees the buffer that the encoder filled.
  if (WebPAnimEncoderAssemble(encoder, &data)) out.assign(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

}  // namespace tandrel::local::testing
