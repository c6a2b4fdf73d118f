// Image codecs of the local image commands: content sniffing, the output-format table of file
// extensions, decoding PNG, JPEG, WebP and the first frame of a GIF into 8-bit straight RGBA, the
// EXIF orientation and animation markers that live in the containers, and in-memory encoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tandrel::local {

// Width x height pixels, row by row from the top-left, 4 bytes per pixel (R, G, B, A), straight
// alpha.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;

  RgbaImage() = default;
  RgbaImage(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t{w} * h * 4, 0) {}

  uint8_t* row(uint32_t y) { return pixels.data() + size_t{y} * width * 4; }
  const uint8_t* row(uint32_t y) const { return pixels.data() + size_t{y} * width * 4; }
  uint8_t* at(uint32_t x, uint32_t y) { return row(y) + size_t{x} * 4; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return row(y) + size_t{x} * 4; }
};

enum class ImageFormat {
  Png,
  Jpeg,
  Gif,
  WebP,
  Avif,
  Tiff,
  Tga,
  Dds,
  Bmp,
  Ico,
  Hdr,
  OpenExr,
  Pnm,
  Farbfeld,
  Qoi,
};

const char* image_format_name(ImageFormat format);

// Recognises a format from the first bytes of a file (at least 12 bytes give every signature).
std::optional<ImageFormat> sniff_image_format(std::span<const uint8_t> head);

// The format named by a path's extension, ASCII case ignored. An unknown or missing extension
// fails with the message of an unrecognised extension.
Result<ImageFormat> image_format_from_extension(const std::filesystem::path& path);

// What the container says before any pixel is decoded.
struct ImageHeader {
  ImageFormat format = ImageFormat::Png;
  uint32_t width = 0;
  uint32_t height = 0;
  bool animated = false;  // APNG acTL, WebP ANIM flag, GIF with more than one frame is not probed
  int orientation = 1;    // EXIF orientation 1..8 (1 when absent or invalid)
};

// Reads the header of an already-sniffed image held in memory (dimensions, animation flag,
// orientation); never decodes pixels.
Result<ImageHeader> read_image_header(ImageFormat format, std::span<const uint8_t> bytes);

// Reads the orientation value (tag 0x0112) from a TIFF-structured EXIF block; 1 when absent.
int exif_orientation_from_tiff(std::span<const uint8_t> tiff);

// Applies an EXIF orientation (1..8) to an image.
RgbaImage apply_orientation(RgbaImage image, int orientation);

// Called with the decoder-reported size before pixels are decoded; an error stops the decode.
using DimensionCheck = std::function<Status(uint32_t width, uint32_t height)>;

// Decodes a still image (or the first frame of an animation) held in memory into RGBA, without
// applying the orientation. `check` runs on the reported size before any pixel is decoded.
Result<RgbaImage> decode_image(ImageFormat format, std::span<const uint8_t> bytes, const DimensionCheck& check);

// Decodes a PNG file by streaming it from disk, so the file's bytes never sit in memory beside
// the decoded pixels.
Result<RgbaImage> decode_png_file(const std::filesystem::path& path, const DimensionCheck& check);

// Reads a non-interlaced PNG file row by row as RGBA, so a resize never holds the whole source.
class PngRowReader {
 public:
  // Opens the file and reads its header; `check` runs on the size before anything is allocated.
  static Result<std::unique_ptr<PngRowReader>> open(const std::filesystem::path& path, const DimensionCheck& check);
  ~PngRowReader();
  PngRowReader(const PngRowReader&) = delete;
  PngRowReader& operator=(const PngRowReader&) = delete;

  uint32_t width() const;
  uint32_t height() const;
  bool interlaced() const;  // interlaced files cannot be read row by row
  // Fills `out` (width x 4 bytes) with the next row.
  Status read_row(uint8_t* out);
  // Reads the rows not read yet and the end of the file, so a damaged tail is still reported.
  Status finish();

  struct State;

 private:
  explicit PngRowReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Reads a JPEG file scanline by scanline as RGBA (orientation not applied).
class JpegRowReader {
 public:
  static Result<std::unique_ptr<JpegRowReader>> open(const std::filesystem::path& path, const DimensionCheck& check);
  ~JpegRowReader();
  JpegRowReader(const JpegRowReader&) = delete;
  JpegRowReader& operator=(const JpegRowReader&) = delete;

  uint32_t width() const;
  uint32_t height() const;
  Status read_row(uint8_t* out);
  Status finish();

  struct State;

 private:
  explicit JpegRowReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

enum class PngSpeed { Default, Fast };

// In-memory encoders with this program's settings: PNG RGBA, JPEG RGB (alpha dropped), WebP
// lossless with exact RGB under transparent pixels.
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image, PngSpeed speed = PngSpeed::Default);
Result<std::vector<uint8_t>> encode_jpeg(const RgbaImage& image, int quality = 90);
Result<std::vector<uint8_t>> encode_webp_lossless(const RgbaImage& image);
Result<std::vector<uint8_t>> encode_image(ImageFormat format, const RgbaImage& image);

// Reads a whole file. Errors carry the system's message.
Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path);
// Reads at most `limit` bytes from the start of a file.
Result<std::vector<uint8_t>> read_file_head(const std::filesystem::path& path, size_t limit);

}  // namespace tandrel::local
