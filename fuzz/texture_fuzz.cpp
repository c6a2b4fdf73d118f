// The converter's texture decoder on untrusted bytes: embedded model images in PNG, JPEG, WebP,
// and its own BMP and TGA readers, behind the texture size and memory limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "native_model/texture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = tandrel::native_model::decode_texture_image(std::span<const std::uint8_t>(data, size));
  if (image && image->pixels.size() != std::size_t{image->width} * image->height * 4) std::abort();
  return 0;
}
