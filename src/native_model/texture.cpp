#include "native_model/texture.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

namespace tandrel::native_model {

namespace {

enum class ImageFormat { png, jpeg, webp, unknown };

ImageFormat sniff_format(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::png;
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return ImageFormat::jpeg;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::webp;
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
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  if (!(color_type & PNG_COLOR_MASK_ALPHA)) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4)
    png_error(png, "unexpected row layout");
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
  TRY(check_texture_limits(static_cast<std::uint64_t>(features.width),
                           static_cast<std::uint64_t>(features.height)));
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(features.width);
  image.height = static_cast<std::uint32_t>(features.height);
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                         static_cast<int>(image.width) * 4) == nullptr)
    return Error("decode WebP: invalid WebP data");
  return image;
}

}  // namespace

Result<RgbaImage> decode_texture_image(std::span<const std::uint8_t> bytes) {
  switch (sniff_format(bytes)) {
    case ImageFormat::png: return decode_png(bytes);
    case ImageFormat::jpeg: return decode_jpeg(bytes);
    case ImageFormat::webp: return decode_webp(bytes);
    case ImageFormat::unknown: break;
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
  if (!png_image_write_to_memory(&desc, out.data(), &size, 0, image.pixels.data(), stride,
                                 nullptr))
    return Error(std::string("encode PNG: ") + desc.message);
  out.resize(size);
  return out;
}

Result<SceneTexture> reencode_texture_png(std::span<const std::uint8_t> bytes,
                                          std::optional<std::uint8_t> extract_channel,
                                          TextureSlot slot) {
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
