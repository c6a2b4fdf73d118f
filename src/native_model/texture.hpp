// Texture images reach the scene as PNG files in memory: whatever format the model carried (PNG,
// JPEG, WebP, BMP or TGA, recognised by content) is decoded under fixed limits and encoded again
// as 8-bit RGBA PNG, optionally with one channel spread to grey.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "image/rgba_image.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

using image::RgbaImage;

// Decodes PNG, JPEG, (still) WebP, BMP or TGA bytes to 8-bit RGBA; refuses images wider or taller
// than 8192 pixels, or needing more than 256 MiB of decoder memory, before decoding their pixels.
Result<RgbaImage> decode_texture_image(std::span<const std::uint8_t> bytes);

// Encodes 8-bit RGBA pixels as a PNG file marked sRGB, with the fast encoder.
Result<std::vector<std::uint8_t>> encode_png_rgba(const RgbaImage& image);

// `extract_channel` 0..3 replaces every pixel by (c, c, c, 255) of that component; nullopt keeps
// the whole image.
Result<SceneTexture> reencode_texture_png(std::span<const std::uint8_t> bytes,
                                          std::optional<std::uint8_t> extract_channel, TextureSlot slot);

// Running total of re-encoded PNG bytes over one scene: the output can never hold more than
// 256 MiB, so a model naming one huge image from many materials fails early.
class TextureBudget {
 public:
  Status add(const SceneTexture& texture) { return add_bytes(texture.png.size()); }
  Status add_bytes(std::uint64_t png_bytes);
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

}  // namespace tandrel::native_model
