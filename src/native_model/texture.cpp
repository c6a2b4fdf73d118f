#include "native_model/texture.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <array>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

namespace tandrel::native_model {

namespace {

enum class ImageFormat { png, jpeg, webp, bmp, tga, unknown };

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// TGA has no signature: its 18-byte header must describe a layout we can decode. Tried last,
// after every format that has one.
bool looks_like_tga(std::span<const std::uint8_t> b) {
  if (b.size() < 18) return false;
  const std::uint8_t cmap_type = b[1], type = b[2], depth = b[16];
  const bool mapped = type == 1 || type == 9;
  const bool truecolour = type == 2 || type == 10;
  const bool grey = type == 3 || type == 11;
  if (!mapped && !truecolour && !grey) return false;
  if (cmap_type > 1 || (mapped && cmap_type != 1)) return false;
  if (cmap_type == 1) {
    const std::uint8_t entry = b[7];
    if (entry != 15 && entry != 16 && entry != 24 && entry != 32) return false;
  }
  if (mapped && depth != 8 && depth != 16) return false;
  if (truecolour && depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
  if (grey && depth != 8 && depth != 16) return false;
  return le16(b, 12) != 0 && le16(b, 14) != 0 && (b[17] & 0xc0) == 0;
}

ImageFormat sniff_format(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::png;
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return ImageFormat::jpeg;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::webp;
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return ImageFormat::bmp;
  if (looks_like_tga(b)) return ImageFormat::tga;
  return ImageFormat::unknown;
}

// The limits are checked on the header's dimensions, before any pixel memory is taken.
Status check_texture_limits(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return Error("image has no pixels");
  if (width > ConverterLimits::texture_side || height > ConverterLimits::texture_side)
    return Error("image exceeds 8192 pixels on a side");
  if (width * height * 4 > ConverterLimits::texture_decoder_bytes)
    return Error("image exceeds the decoder memory limit");
  return {};
}

// libpng reports errors through longjmp; everything that must survive the jump lives here, on
// the heap, reached through a pointer fixed before setjmp.
struct PngReadState {
  std::jmp_buf jump;
  std::string message;
  std::span<const std::uint8_t> input;
  std::size_t position = 0;
  RgbaImage image;
  std::vector<png_bytep> rows;
};

void png_error_fn(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngReadState*>(png_get_error_ptr(png));
  state->message = message ? message : "unknown error";
  std::longjmp(state->jump, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}

void png_read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (state->input.size() - state->position < n) png_error(png, "truncated PNG data");
  std::memcpy(out, state->input.data() + state->position, n);
  state->position += n;
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  auto state = std::make_unique<PngReadState>();
  state->input = bytes;
  PngReadState* const s = state.get();
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, png_error_fn, png_warning_fn);
  if (png == nullptr) return Error("decode PNG: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return Error("decode PNG: out of memory");
  }
  if (setjmp(s->jump) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Error("decode PNG: " + s->message);
  }
  png_set_user_limits(png, ConverterLimits::texture_side, ConverterLimits::texture_side);
  png_set_chunk_malloc_max(png, 64u << 20);
  png_set_read_fn(png, s, png_read_fn);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (Status limits = check_texture_limits(width, height); !limits) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::move(limits).error();
  }
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  if (bit_depth == 16) png_set_scale_16(png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(color_type & PNG_COLOR_MASK_ALPHA)) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4) png_error(png, "unexpected row layout");
  s->image.width = width;
  s->image.height = height;
  s->image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  s->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    s->rows[y] = s->image.pixels.data() + static_cast<std::size_t>(y) * width * 4;
  png_read_image(png, s->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(s->image);
}

Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return Error("decode JPEG: out of memory");
  struct Closer {
    tjhandle h;
    ~Closer() { tjDestroy(h); }
  } closer{handle};
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  auto* data = const_cast<unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(handle, data, size, &width, &height, &subsamp, &colorspace) != 0)
    return Error(std::string("decode JPEG: ") + tjGetErrorStr2(handle));
  TRY(check_texture_limits(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)));
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  if (tjDecompress2(handle, data, size, image.pixels.data(), width, width * 4, height, TJPF_RGBA,
                    TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(handle) == TJERR_FATAL)
    return Error(std::string("decode JPEG: ") + tjGetErrorStr2(handle));
  return image;
}

Result<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    return Error("decode WebP: invalid WebP data");
  if (features.has_animation) return Error("decode WebP: animated WebP is not supported");
  TRY(check_texture_limits(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height)));
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(features.width);
  image.height = static_cast<std::uint32_t>(features.height);
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                         static_cast<int>(image.width) * 4) == nullptr)
    return Error("decode WebP: invalid WebP data");
  return image;
}

// Uncompressed and run-length TGA: colour-mapped, true-colour (15/16/24/32 bit) and grey (with
// optional alpha), any origin.
Result<RgbaImage> decode_tga(std::span<const std::uint8_t> b) {
  const Error truncated("decode TGA: truncated image data");
  const std::uint8_t type = b[2], depth = b[16], descriptor = b[17];
  const std::uint32_t width = le16(b, 12), height = le16(b, 14);
  TRY(check_texture_limits(width, height));
  const bool rle = type >= 9;
  const bool mapped = type == 1 || type == 9, grey = type == 3 || type == 11;
  std::size_t pos = 18 + static_cast<std::size_t>(b[0]);
  std::vector<std::array<std::uint8_t, 4>> palette;
  auto colour = [&](const std::uint8_t* p, std::uint8_t bits) -> std::array<std::uint8_t, 4> {
    if (bits == 15 || bits == 16) {
      const unsigned v = p[0] | (p[1] << 8);
      auto expand = [](unsigned c) { return static_cast<std::uint8_t>((c << 3) | (c >> 2)); };
      return {expand((v >> 10) & 31), expand((v >> 5) & 31), expand(v & 31), 255};
    }
    if (bits == 24) return {p[2], p[1], p[0], 255};
    return {p[2], p[1], p[0], p[3]};
  };
  if (b[1] == 1) {
    const std::size_t first = le16(b, 3), count = le16(b, 5), entry = (b[7] + 7u) / 8u;
    if (b.size() - std::min(b.size(), pos) < count * entry) return truncated;
    palette.assign(first + count, {0, 0, 0, 255});
    for (std::size_t i = 0; i < count; ++i) palette[first + i] = colour(b.data() + pos + i * entry, b[7]);
    pos += count * entry;
  }
  const std::size_t px_bytes = (depth + 7u) / 8u;
  auto pixel = [&](const std::uint8_t* p) -> Result<std::array<std::uint8_t, 4>> {
    if (mapped) {
      const std::size_t index = depth == 8 ? p[0] : static_cast<std::size_t>(p[0] | (p[1] << 8));
      if (index >= palette.size()) return Error("decode TGA: colour index out of range");
      return palette[index];
    }
    if (grey) return std::array<std::uint8_t, 4>{p[0], p[0], p[0], depth == 16 ? p[1] : std::uint8_t{255}};
    return colour(p, depth);
  };
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  const std::size_t total = static_cast<std::size_t>(width) * height;
  const bool top_down = (descriptor & 0x20) != 0, right_to_left = (descriptor & 0x10) != 0;
  auto store = [&](std::size_t i, const std::array<std::uint8_t, 4>& c) {
    std::size_t x = i % width, y = i / width;
    if (!top_down) y = height - 1 - y;
    if (right_to_left) x = width - 1 - x;
    std::memcpy(image.pixels.data() + (y * width + x) * 4, c.data(), 4);
  };
  auto next = [&]() -> Result<std::array<std::uint8_t, 4>> {
    if (b.size() - std::min(b.size(), pos) < px_bytes) return truncated;
    auto c = pixel(b.data() + pos);
    pos += px_bytes;
    return c;
  };
  std::size_t i = 0;
  while (i < total) {
    if (!rle) {
      TRY_ASSIGN(const auto c, next());
      store(i++, c);
      continue;
    }
    if (pos >= b.size()) return truncated;
    const std::uint8_t head = b[pos++];
    const std::size_t run = (head & 0x7fu) + 1u;
    if (run > total - i) return Error("decode TGA: run exceeds the image");
    if (head & 0x80u) {
      TRY_ASSIGN(const auto c, next());
      for (std::size_t k = 0; k < run; ++k) store(i++, c);
    } else {
      for (std::size_t k = 0; k < run; ++k) {
        TRY_ASSIGN(const auto c, next());
        store(i++, c);
      }
    }
  }
  return image;
}

// Windows bitmaps: 8-bit palette, 24-bit and 32-bit (plain or with the standard channel masks),
// bottom-up or top-down.
Result<RgbaImage> decode_bmp(std::span<const std::uint8_t> b) {
  const Error truncated("decode BMP: truncated image data");
  if (b.size() < 54) return truncated;
  const std::uint32_t data_at = le32(b, 10), header = le32(b, 14);
  if (header < 40 || 14 + static_cast<std::uint64_t>(header) > b.size())
    return Error("decode BMP: unsupported BMP header");
  const auto raw_width = static_cast<std::int32_t>(le32(b, 18));
  const auto raw_height = static_cast<std::int32_t>(le32(b, 22));
  const std::uint16_t bits = le16(b, 28);
  const std::uint32_t compression = le32(b, 30);
  if (raw_width <= 0 || raw_height == 0 || raw_height == INT32_MIN) return Error("image has no pixels");
  const std::uint32_t width = static_cast<std::uint32_t>(raw_width);
  const std::uint32_t height = static_cast<std::uint32_t>(raw_height < 0 ? -raw_height : raw_height);
  TRY(check_texture_limits(width, height));
  const bool top_down = raw_height < 0;
  const bool plain = compression == 0;
  if (compression == 3) {
    // Channel masks follow a 40-byte header and sit inside the larger ones.
    if (bits != 32 || b.size() < 14 + 40 + 12) return Error("decode BMP: unsupported BMP variant");
    const std::uint32_t r = le32(b, 54), g = le32(b, 58), bl = le32(b, 62);
    const std::uint32_t a = header >= 56 ? le32(b, 66) : 0;
    if (r != 0x00ff0000 || g != 0x0000ff00 || bl != 0x000000ff || (a != 0 && a != 0xff000000))
      return Error("decode BMP: unsupported BMP variant");
  } else if (!plain || (bits != 8 && bits != 24 && bits != 32)) {
    return Error("decode BMP: unsupported BMP variant");
  }
  std::vector<std::array<std::uint8_t, 4>> palette;
  if (bits == 8) {
    std::uint32_t count = le32(b, 46);
    if (count == 0 || count > 256) count = 256;
    const std::size_t at = 14 + header;
    if (b.size() < at + count * 4) return truncated;
    for (std::uint32_t i = 0; i < count; ++i)
      palette.push_back({b[at + i * 4 + 2], b[at + i * 4 + 1], b[at + i * 4], 255});
  }
  const std::size_t stride = ((static_cast<std::size_t>(bits) * width + 31) / 32) * 4;
  if (data_at > b.size() || (b.size() - data_at) / stride < height) return truncated;
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  bool any_alpha = false;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* src = b.data() + data_at + static_cast<std::size_t>(row) * stride;
    const std::uint32_t y = top_down ? row : height - 1 - row;
    std::uint8_t* dst = image.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
      if (bits == 8) {
        if (src[x] >= palette.size()) return Error("decode BMP: colour index out of range");
        std::memcpy(dst, palette[src[x]].data(), 4);
      } else {
        const std::uint8_t* p = src + static_cast<std::size_t>(x) * (bits / 8);
        dst[0] = p[2];
        dst[1] = p[1];
        dst[2] = p[0];
        dst[3] = bits == 32 ? p[3] : 255;
        any_alpha = any_alpha || (bits == 32 && p[3] != 0);
      }
    }
  }
  // A 32-bit bitmap whose fourth byte is zero everywhere carries no alpha: it is opaque.
  if (bits == 32 && !any_alpha)
    for (std::size_t k = 3; k < image.pixels.size(); k += 4) image.pixels[k] = 255;
  return image;
}

}  // namespace

Result<RgbaImage> decode_texture_image(std::span<const std::uint8_t> bytes) {
  switch (sniff_format(bytes)) {
    case ImageFormat::png:
      return decode_png(bytes);
    case ImageFormat::jpeg:
      return decode_jpeg(bytes);
    case ImageFormat::webp:
      return decode_webp(bytes);
    case ImageFormat::bmp:
      return decode_bmp(bytes);
    case ImageFormat::tga:
      return decode_tga(bytes);
    case ImageFormat::unknown:
      break;
  }
  return Error("unsupported texture image format");
}

Result<std::vector<std::uint8_t>> encode_png_rgba(const RgbaImage& image) {
  png_image desc;
  std::memset(&desc, 0, sizeof desc);
  desc.version = PNG_IMAGE_VERSION;
  desc.width = image.width;
  desc.height = image.height;
  desc.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  const auto stride = static_cast<png_int_32>(image.width * 4);
  if (!png_image_write_to_memory(&desc, nullptr, &size, 0, image.pixels.data(), stride, nullptr))
    return Error(std::string("encode PNG: ") + desc.message);
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&desc, out.data(), &size, 0, image.pixels.data(), stride, nullptr))
    return Error(std::string("encode PNG: ") + desc.message);
  out.resize(size);
  return out;
}

Result<SceneTexture> reencode_texture_png(std::span<const std::uint8_t> bytes,
                                          std::optional<std::uint8_t> extract_channel, TextureSlot slot) {
  TRY_ASSIGN(RgbaImage image, decode_texture_image(bytes));
  if (extract_channel) {
    const std::size_t c = *extract_channel & 3u;
    std::uint8_t* p = image.pixels.data();
    const std::size_t n = image.pixels.size();
    for (std::size_t i = 0; i < n; i += 4) {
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
  total_ += png_bytes;
  if (total_ > ConverterLimits::texture_total_bytes)
    return Error(std::string(ConverterLimits::texture_total_bytes_message));
  return {};
}

}  // namespace tandrel::native_model
