/*
 * Dispatches each request to the codec of the given format and turns a format without a case into
 * an error that names it, so callers need no check of their own first.
 */
#include "local/image_codec.hpp"

#include <string>

#include "local/gif_animation.hpp"

namespace tandrel::local {

Result<RgbaImage> decode_image(ImageFormat format, std::span<const uint8_t> bytes, const DimensionCheck& check) {
  switch (format) {
    case ImageFormat::Png:
      return image::decode_png(bytes, check);
    case ImageFormat::Jpeg:
      return image::decode_jpeg(bytes, check);
    case ImageFormat::WebP:
      return image::decode_webp(bytes, check);
    case ImageFormat::Gif:
      return decode_gif_first_frame(bytes, check);
    default:
      return Error(std::string("decoding ") + image_format_name(format) + " images is not supported");
  }
}

Result<std::vector<uint8_t>> encode_image(ImageFormat format, const RgbaImage& image) {
  switch (format) {
    case ImageFormat::Png:
      return encode_png(image, PngSpeed::Fast);
    case ImageFormat::Jpeg:
      return encode_jpeg(image);
    case ImageFormat::WebP:
      return encode_webp_lossless(image);
    // GIF ends up here: decode_image reads its first frame, but no encoder for it is offered
    // through this call.
    default:
      return Error(std::string("encoding ") + image_format_name(format) + " images is not supported");
  }
}

}  // namespace tandrel::local
