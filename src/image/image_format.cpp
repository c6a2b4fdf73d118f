/*
 * Maps image data and file names to an ImageFormat, and a format back to its display name. Content
 * is matched against fixed signatures, giving no value when none fits, while a path is judged by
 * its extension alone and fails with a message. The two lookups are independent and keep no state
 * between calls.
 */
#include "image/image_format.hpp"

#include <string>
#include <string_view>

#include "common/ascii_text.hpp"
#include "image/byte_order.hpp"

namespace tandrel::image {

const char* image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Jpeg:
      return "JPEG";
    case ImageFormat::Gif:
      return "GIF";
    case ImageFormat::WebP:
      return "WebP";
    case ImageFormat::Avif:
      return "AVIF";
    case ImageFormat::Tiff:
      return "TIFF";
    case ImageFormat::Tga:
      return "TGA";
    case ImageFormat::Dds:
      return "DDS";
    case ImageFormat::Bmp:
      return "BMP";
    case ImageFormat::Ico:
      return "ICO";
    case ImageFormat::Hdr:
      return "HDR";
    case ImageFormat::OpenExr:
      return "OpenEXR";
    case ImageFormat::Pnm:
      return "PNM";
    case ImageFormat::Farbfeld:
      return "farbfeld";
    case ImageFormat::Qoi:
      return "QOI";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new format lacks a case.
  return "unknown";
}

std::optional<ImageFormat> sniff_image_format(std::span<const uint8_t> b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(b, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return ImageFormat::Gif;
  // RIFF also wraps other media such as WAV, so the form type at offset 8 decides; bytes 4 to 7
  // hold the file size and are skipped.
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return ImageFormat::WebP;
  if (starts_with(b, "MM\x00*") || starts_with(b, "II*\x00")) return ImageFormat::Tiff;
  if (starts_with(b, "BM")) return ImageFormat::Bmp;
  // The explicit length keeps the zero bytes; measured as a C string, this pattern would end at
  // its first byte.
  if (starts_with(b, std::string_view("\x00\x00\x01\x00", 4))) return ImageFormat::Ico;
  if (starts_with(b, "#?RADIANCE")) return ImageFormat::Hdr;
  if (starts_with(b, "\x76\x2f\x31\x01")) return ImageFormat::OpenExr;
  if (starts_with(b, "DDS ")) return ImageFormat::Dds;
  if (starts_with(b, "farbfeld")) return ImageFormat::Farbfeld;
  if (starts_with(b, "qoif")) return ImageFormat::Qoi;
  // Bytes 0 to 3 hold the box size, which varies, so matching starts at offset 4 and ends at byte
  // 12.
  if (starts_with(b, "ftypavif", 4)) return ImageFormat::Avif;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::Pnm;
  return std::nullopt;
}

Result<ImageFormat> image_format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // "photo" gives an empty extension and "photo." gives "."; a file named just ".png" also counts
  // as having none.
  if (ext.empty() || ext == ".") return Error("the image format could not be determined from the file extension");
  // Drops the dot and folds case, so ".JPG" becomes "jpg". The keys below must therefore be lower
  // case without a dot. The original spelling stays in ext for the error message.
  std::string e = ascii_lower(ext.substr(1));
  struct Entry {
    const char* ext;
    ImageFormat format;
  };
  static const Entry table[] = {
      {"png", ImageFormat::Png},     {"apng", ImageFormat::Png},  {"jpg", ImageFormat::Jpeg},
      {"jpeg", ImageFormat::Jpeg},   {"jfif", ImageFormat::Jpeg}, {"webp", ImageFormat::WebP},
      {"avif", ImageFormat::Avif},   {"gif", ImageFormat::Gif},   {"tif", ImageFormat::Tiff},
      {"tiff", ImageFormat::Tiff},   {"tga", ImageFormat::Tga},   {"dds", ImageFormat::Dds},
      {"bmp", ImageFormat::Bmp},     {"ico", ImageFormat::Ico},   {"hdr", ImageFormat::Hdr},
      {"exr", ImageFormat::OpenExr}, {"pbm", ImageFormat::Pnm},   {"pam", ImageFormat::Pnm},
      {"ppm", ImageFormat::Pnm},     {"pgm", ImageFormat::Pnm},   {"pnm", ImageFormat::Pnm},
      {"ff", ImageFormat::Farbfeld}, {"qoi", ImageFormat::Qoi},
  };
  for (const auto& entry : table) {
    if (e == entry.ext) return entry.format;
  }
  return Error("the file extension " + ext + " was not recognized as an image format");
}

}  // namespace tandrel::image
