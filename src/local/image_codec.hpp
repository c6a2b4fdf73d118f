// The image codecs as the local image commands use them: the shared codec core under the names
// the commands use, the decoders of the formats they read (PNG, JPEG, WebP, the first frame of a
// GIF) behind one call, and the encoders of the formats they write with this program's settings.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "image/decode_limits.hpp"
#include "image/exif_orientation.hpp"
#include "image/image_format.hpp"
#include "image/image_header.hpp"
#include "image/jpeg_codec.hpp"
#include "image/png_codec.hpp"
#include "image/rgba_image.hpp"
#include "image/webp_codec.hpp"
#include "local/image_file.hpp"

namespace tandrel::local {

using image::apply_orientation;
using image::decode_png_file;
using image::DimensionCheck;
using image::encode_jpeg;
using image::encode_png;
using image::encode_webp_lossless;
using image::exif_orientation_from_tiff;
using image::image_format_from_extension;
using image::image_format_name;
using image::ImageFormat;
using image::ImageHeader;
using image::JpegRowReader;
using image::PngRowReader;
using image::PngSpeed;
using image::read_image_header;
using image::RgbaImage;
using image::sniff_image_format;

// Decodes a still image (or the first frame of an animation) held in memory into RGBA, without
// applying the orientation. `check` runs on the reported size before any pixel is decoded.
Result<RgbaImage> decode_image(ImageFormat format, std::span<const uint8_t> bytes, const DimensionCheck& check);

// PNG (fast settings), JPEG (quality 90, alpha dropped) or lossless WebP.
Result<std::vector<uint8_t>> encode_image(ImageFormat format, const RgbaImage& image);

}  // namespace tandrel::local
