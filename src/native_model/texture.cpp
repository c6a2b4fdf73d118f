/*
 * Turns the bytes of a model's texture into PNG: the format is recognised from the content, the
 * matching decoder runs under one shared set of limits, and the pixels are encoded again.
 * reencode_texture_png drives that path through decode_texture_image and encode_png_rgba and stops
 * at the first error. It does not touch TextureBudget, which counts only the sizes it is handed.
 */
#include "native_model/texture.hpp"

#include <string>

#include "image/bmp_decode.hpp"
#include "image/image_format.hpp"
#include "image/image_header.hpp"
#include "image/jpeg_codec.hpp"
#include "image/png_codec.hpp"
#include "image/tga_decode.hpp"
#include "image/webp_codec.hpp"

namespace tandrel::native_model {

namespace {

// The limits are checked on the header's dimensions, before any pixel memory is taken.
Status check_texture_limits(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return Error("image has no pixels");
  if (width > ConverterLimits::texture_side || height > ConverterLimits::texture_side)
    return Error("image exceeds 8192 pixels on a side");
  // Four bytes per pixel. The side check above has already bounded both factors, so this 64-bit
  // product cannot wrap.
  if (width * height * 4 > ConverterLimits::texture_decoder_bytes)
    return Error("image exceeds the decoder memory limit");
  return {};
}

image::DecodeLimits texture_limits() {
  image::DecodeLimits limits([](std::uint32_t w, std::uint32_t h) { return check_texture_limits(w, h); });
  limits.png_chunk_bytes = 64u << 20;
  limits.jpeg_scans = 500;
  return limits;
}

}  // namespace

Result<RgbaImage> decode_texture_image(std::span<const std::uint8_t> bytes) {
  const image::DecodeLimits limits = texture_limits();
  const std::optional<image::ImageFormat> format = image::sniff_image_format(bytes);
  if (!format) {
    // TGA has no signature at its start, so this looser test runs only after the formats with one
    // are ruled out.
    if (image::looks_like_tga(bytes)) return image::decode_tga(bytes, limits);
    return Error("unsupported texture image format");
  }
  switch (*format) {
    case image::ImageFormat::Png:
      return image::decode_png(bytes, limits);
    case image::ImageFormat::Jpeg:
      return image::decode_jpeg(bytes, limits);
    case image::ImageFormat::WebP: {
      // The animated flag is in the header, so an animation is refused before any frame is
      // decoded.
      TRY_ASSIGN(const image::ImageHeader header, image::read_image_header(*format, bytes));
      if (header.animated) return Error("animated WebP textures are not supported");
      return image::decode_webp(bytes, limits);
    }
    case image::ImageFormat::Bmp:
      return image::decode_bmp(bytes, limits);
    default:
      return Error("unsupported texture image format");
  }
}

// The fast encoder: the default level took most of a textured conversion's time for a few per
// cent of size, while the texture is usually a small part of the output beside the geometry.
Result<std::vector<std::uint8_t>> encode_png_rgba(const RgbaImage& image) {
  return image::encode_png(image, image::PngSpeed::Fast, image::PngColourSpace::Srgb);
}

Result<SceneTexture> reencode_texture_png(std::span<const std::uint8_t> bytes,
                                          std::optional<std::uint8_t> extract_channel, TextureSlot slot) {
  TRY_ASSIGN(RgbaImage image, decode_texture_image(bytes));
  if (extract_channel) {
    // The mask keeps the index inside the four-byte pixel.
    const std::size_t c = *extract_channel & 3u;
    std::uint8_t* p = image.pixels.data();
    const std::size_t n = image.pixels.size();
    for (std::size_t i = 0; i < n; i += 4) {
      // With channel 2, a pixel (10, 20, 30, 40) becomes (30, 30, 30, 255). Alpha is overwritten
      // last, so channel 3 still spreads its old value.
      const std::uint8_t v = p[i + c];
      p[i] = v;
      p[i + 1] = v;
      p[i + 2] = v;
      p[i + 3] = 255;
    }
  }
  TRY_ASSIGN(std::vector<std::uint8_t> png, encode_png_rgba(image));
  return SceneTexture{std::move(png), slot};
}

Status TextureBudget::add_bytes(std::uint64_t png_bytes) {
  // Counted before the check and not taken back on failure, so total() includes the PNG that went
  // over. A total exactly at the limit passes.
  total_ += png_bytes;
  if (total_ > ConverterLimits::texture_total_bytes)
    return Error(std::string(ConverterLimits::texture_total_bytes_message));
  return {};
}

}  // namespace tandrel::native_model
