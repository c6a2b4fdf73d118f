// Image formats: recognised from a file's first bytes or from its extension.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "common/result.hpp"

namespace tandrel::image {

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
// TGA has no signature and is never recognised here (see looks_like_tga).
std::optional<ImageFormat> sniff_image_format(std::span<const uint8_t> head);

// The format named by a path's extension, ASCII case ignored. An unknown or missing extension
// fails with the message of an unrecognised extension.
Result<ImageFormat> image_format_from_extension(const std::filesystem::path& path);

}  // namespace tandrel::image
