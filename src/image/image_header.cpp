/*
 * Fills an ImageHeader from the container's own structures, choosing a scanner by the format the
 * caller passes in. The PNG, WebP and JPEG scanners walk chunks or segments by their stored
 * lengths and hand EXIF data to exif_orientation_from_tiff, while GIF needs just two fixed fields.
 * Whatever a scanner does not find keeps its default.
 */
#include "image/image_header.hpp"

#include <string>
#include <string_view>

#include <webp/decode.h>

#include "image/byte_order.hpp"
#include "image/exif_orientation.hpp"
#include "image/image_libraries.hpp"

namespace tandrel::image {

namespace {

// Walks the PNG chunks before the first IDAT: the animation control chunk marks an APNG, eXIf
// carries the orientation.
Status scan_png_chunks(std::span<const uint8_t> b, ImageHeader& header) {
  // 33 bytes cover the 8-byte signature and the whole IHDR chunk: 4 length, 4 type, 13 data and 4
  // CRC. That makes the fixed reads at 16 and 20 valid.
  if (b.size() < 33 || !starts_with(b, "\x89PNG\r\n\x1a\n") || !starts_with(b, "IHDR", 12)) {
    return Error("invalid PNG signature or header");
  }
  header.width = be32(&b[16]);
  header.height = be32(&b[20]);
  size_t pos = 8;
  while (pos + 8 <= b.size()) {
    uint32_t len = be32(&b[pos]);
    std::string_view type(reinterpret_cast<const char*>(&b[pos + 4]), 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "acTL") header.animated = true;
    // The sum is done in 64 bits so a huge length cannot wrap past the check. A cut-off eXIf chunk
    // is ignored, not an error.
    if (type == "eXIf" && pos + 8 + uint64_t{len} <= b.size()) {
      header.orientation = exif_orientation_from_tiff(b.subspan(pos + 8, len));
    }
    // 12 covers length, type and CRC: IHDR at 8 with 13 data bytes leads to 33.
    pos += 12 + uint64_t{len};
  }
  return {};
}

Status scan_webp_chunks(std::span<const uint8_t> b, ImageHeader& header) {
  // Must precede WebPGetFeatures, which needs the library loaded.
  TRY(webp_library());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(b.data(), b.size(), &features) != VP8_STATUS_OK) {
    return Error("invalid WebP header");
  }
  header.width = static_cast<uint32_t>(features.width);
  header.height = static_cast<uint32_t>(features.height);
  header.animated = features.has_animation != 0;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    std::string_view type(reinterpret_cast<const char*>(&b[pos]), 4);
    uint32_t len = le32(&b[pos + 4]);
    if (type == "EXIF" && pos + 8 + uint64_t{len} <= b.size()) {
      auto exif = b.subspan(pos + 8, len);
      // The parser expects the TIFF block itself, so the JPEG-style prefix is removed if present.
      if (starts_with(exif, std::string_view("Exif\0\0", 6))) exif = exif.subspan(6);
      header.orientation = exif_orientation_from_tiff(exif);
    }
    // RIFF pads chunks to even size: a length of 5 advances 8 + 5 + 1 = 14.
    pos += 8 + uint64_t{len} + (len & 1);
  }
  return {};
}

// Reads the JPEG frame header and the EXIF APP1 segment without entropy decoding.
Status scan_jpeg_markers(std::span<const uint8_t> b, ImageHeader& header) {
  size_t pos = 2;
  bool sized = false;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return Error("invalid JPEG marker");
    uint8_t marker = b[pos + 1];
    // Extra 0xFF bytes may pad before a marker; step one byte and look again.
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    // These markers stand alone, with no length field to read.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;
    uint32_t len = (uint32_t{b[pos + 2]} << 8) | b[pos + 3];
    // The length counts its own two bytes, so less than 2 is malformed. Stopping here still
    // succeeds if the frame header was already seen.
    if (len < 2 || pos + 2 + len > b.size()) break;
    auto seg = b.subspan(pos + 4, len - 2);
    if (marker == 0xE1 && starts_with(seg, std::string_view("Exif\0\0", 6))) {
      header.orientation = exif_orientation_from_tiff(seg.subspan(6));
    }
    // C4, C8 and CC lie within the frame header range but are not frame headers.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof && seg.size() >= 5) {
      // seg[0] is the sample precision; height comes before width.
      header.height = (uint32_t{seg[1]} << 8) | seg[2];
      header.width = (uint32_t{seg[3]} << 8) | seg[4];
      sized = true;
    }
    pos += 2 + len;
  }
  if (!sized) return Error("JPEG has no frame header");
  return {};
}

}  // namespace

Result<ImageHeader> read_image_header(ImageFormat format, std::span<const uint8_t> bytes) {
  ImageHeader header;
  header.format = format;
  switch (format) {
    case ImageFormat::Png:
      TRY(scan_png_chunks(bytes, header));
      break;
    case ImageFormat::WebP:
      TRY(scan_webp_chunks(bytes, header));
      break;
    case ImageFormat::Jpeg:
      TRY(scan_jpeg_markers(bytes, header));
      break;
    case ImageFormat::Gif: {
      if (bytes.size() < 10) return Error("invalid GIF header");
      // Little-endian after the 6-byte signature: 0x40 0x01 gives 320.
      header.width = uint32_t{bytes[6]} | (uint32_t{bytes[7]} << 8);
      header.height = uint32_t{bytes[8]} | (uint32_t{bytes[9]} << 8);
      break;
    }
    default:
      return Error(std::string("decoding ") + image_format_name(format) + " images is not supported");
  }
  return header;
}

}  // namespace tandrel::image
