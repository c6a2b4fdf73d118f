#include "local/image_codec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "local/gif_animation.hpp"

namespace tandrel::local {

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

Error io_error(const std::string& what, const std::filesystem::path& path, const Error& cause) {
  return Error(what + " " + path.string() + ": " + cause.full());
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool starts_with(std::span<const uint8_t> b, std::string_view sig, size_t offset = 0) {
  if (b.size() < offset + sig.size()) return false;
  return std::memcmp(b.data() + offset, sig.data(), sig.size()) == 0;
}

}  // namespace

Result<std::vector<uint8_t>> read_file_head(const std::filesystem::path& path, size_t limit) {
  Result<UniqueFd> fd = open_file(path, O_RDONLY);
  if (!fd) return io_error("open", path, fd.error());
  std::vector<uint8_t> out(limit);
  Result<size_t> got = read_full(fd->get(), out.data(), limit);
  if (!got) return io_error("read", path, got.error());
  out.resize(*got);
  return out;
}

Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  Result<UniqueFd> fd = open_file(path, O_RDONLY);
  if (!fd) return io_error("open", path, fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return io_error("read", path, last_os_error());
  if (S_ISDIR(st.st_mode)) return io_error("read", path, os_error(EISDIR));
  std::vector<uint8_t> out;
  if (Status read = read_to_end(fd->get(), out); !read) return io_error("read", path, read.error());
  return out;
}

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
  return "unknown";
}

std::optional<ImageFormat> sniff_image_format(std::span<const uint8_t> b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(b, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return ImageFormat::WebP;
  if (starts_with(b, "MM\x00*") || starts_with(b, "II*\x00")) return ImageFormat::Tiff;
  if (starts_with(b, "BM")) return ImageFormat::Bmp;
  if (starts_with(b, std::string_view("\x00\x00\x01\x00", 4))) return ImageFormat::Ico;
  if (starts_with(b, "#?RADIANCE")) return ImageFormat::Hdr;
  if (starts_with(b, "\x76\x2f\x31\x01")) return ImageFormat::OpenExr;
  if (starts_with(b, "DDS ")) return ImageFormat::Dds;
  if (starts_with(b, "farbfeld")) return ImageFormat::Farbfeld;
  if (starts_with(b, "qoif")) return ImageFormat::Qoi;
  if (starts_with(b, "ftypavif", 4)) return ImageFormat::Avif;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::Pnm;
  return std::nullopt;
}

Result<ImageFormat> image_format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty() || ext == ".") return Error("the image format could not be determined from the file extension");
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

// ---------------------------------------------------------------------------------------------
// EXIF orientation.

int exif_orientation_from_tiff(std::span<const uint8_t> t) {
  if (t.size() < 8) return 1;
  bool little;
  if (t[0] == 'I' && t[1] == 'I')
    little = true;
  else if (t[0] == 'M' && t[1] == 'M')
    little = false;
  else
    return 1;
  auto u16 = [&](size_t off) -> uint32_t {
    return little ? uint32_t{t[off]} | (uint32_t{t[off + 1]} << 8) : (uint32_t{t[off]} << 8) | t[off + 1];
  };
  auto u32 = [&](size_t off) -> uint32_t { return little ? le32(&t[off]) : be32(&t[off]); };
  if (u16(2) != 42) return 1;
  uint64_t ifd = u32(4);
  if (ifd + 2 > t.size()) return 1;
  uint32_t count = u16(static_cast<size_t>(ifd));
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t entry = ifd + 2 + uint64_t{i} * 12;
    if (entry + 12 > t.size()) return 1;
    size_t e = static_cast<size_t>(entry);
    if (u16(e) != 0x0112) continue;
    uint32_t type = u16(e + 2);
    uint32_t value = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

RgbaImage apply_orientation(RgbaImage image, int orientation) {
  if (orientation <= 1 || orientation > 8) return image;
  const uint32_t w = image.width, h = image.height;
  const bool swap = orientation >= 5;
  RgbaImage out(swap ? h : w, swap ? w : h);
  const uint32_t* src = reinterpret_cast<const uint32_t*>(image.pixels.data());
  uint32_t* dst = reinterpret_cast<uint32_t*>(out.pixels.data());
  const uint32_t ow = out.width;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t nx = 0, ny = 0;
      switch (orientation) {
        case 2:
          nx = w - 1 - x;
          ny = y;
          break;  // flip horizontally
        case 3:
          nx = w - 1 - x;
          ny = h - 1 - y;
          break;  // rotate 180
        case 4:
          nx = x;
          ny = h - 1 - y;
          break;  // flip vertically
        case 5:
          nx = y;
          ny = x;
          break;  // rotate 90, then flip horizontally
        case 6:
          nx = h - 1 - y;
          ny = x;
          break;  // rotate 90 clockwise
        case 7:
          nx = h - 1 - y;
          ny = w - 1 - x;
          break;  // rotate 270, then flip horizontally
        case 8:
          nx = y;
          ny = w - 1 - x;
          break;  // rotate 270 clockwise
      }
      dst[size_t{ny} * ow + nx] = src[size_t{y} * w + x];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Headers.

namespace {

// Walks the PNG chunks before the first IDAT: the animation control chunk marks an APNG, eXIf
// carries the orientation.
Status scan_png_chunks(std::span<const uint8_t> b, ImageHeader& header) {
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
    if (type == "eXIf" && pos + 8 + uint64_t{len} <= b.size()) {
      header.orientation = exif_orientation_from_tiff(b.subspan(pos + 8, len));
    }
    pos += 12 + uint64_t{len};
  }
  return {};
}

Status scan_webp_chunks(std::span<const uint8_t> b, ImageHeader& header) {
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
      if (starts_with(exif, std::string_view("Exif\0\0", 6))) exif = exif.subspan(6);
      header.orientation = exif_orientation_from_tiff(exif);
    }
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
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;
    uint32_t len = (uint32_t{b[pos + 2]} << 8) | b[pos + 3];
    if (len < 2 || pos + 2 + len > b.size()) break;
    auto seg = b.subspan(pos + 4, len - 2);
    if (marker == 0xE1 && starts_with(seg, std::string_view("Exif\0\0", 6))) {
      header.orientation = exif_orientation_from_tiff(seg.subspan(6));
    }
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof && seg.size() >= 5) {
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
      header.width = uint32_t{bytes[6]} | (uint32_t{bytes[7]} << 8);
      header.height = uint32_t{bytes[8]} | (uint32_t{bytes[9]} << 8);
      break;
    }
    default:
      return Error(std::string("decoding ") + image_format_name(format) + " images is not supported");
  }
  return header;
}

// ---------------------------------------------------------------------------------------------
// PNG.

namespace {

struct PngErrorState {
  std::jmp_buf jump;
  char message[256] = {};
};

void png_error_fn(png_structp png, png_const_charp msg) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", msg ? msg : "PNG error");
  std::longjmp(state->jump, 1);
}
void png_warning_fn(png_structp, png_const_charp) {}

struct MemoryReader {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
};

void png_memory_read(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (r->bytes.size() - r->pos < n) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, r->bytes.data() + r->pos, n);
  r->pos += n;
}

// Owns the libpng read structures.
struct PngReadHandle {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReadHandle() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// The decode proper; kept free of objects with destructors between setjmp and the end, since a
// libpng error long-jumps back here. The pixel buffer and row table are owned by the caller.
bool png_decode_into(PngReadHandle& h, PngErrorState& err, FILE* file, MemoryReader* memory,
                     const DimensionCheck& check, Status& check_status, RgbaImage& out, std::vector<png_bytep>& rows) {
  if (setjmp(err.jump)) return false;
  if (file)
    png_init_io(h.png, file);
  else
    png_set_read_fn(h.png, memory, png_memory_read);
  png_set_user_limits(h.png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(h.png, 0);
  png_read_info(h.png, h.info);
  png_uint_32 width = png_get_image_width(h.png, h.info);
  png_uint_32 height = png_get_image_height(h.png, h.info);
  check_status = check(width, height);
  if (!check_status) return false;
  int color = png_get_color_type(h.png, h.info);
  int depth = png_get_bit_depth(h.png, h.info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(h.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(h.png);
  if (png_get_valid(h.png, h.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(h.png);
  if (depth == 16) png_set_scale_16(h.png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(h.png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(h.png, h.info, PNG_INFO_tRNS)) {
    png_set_add_alpha(h.png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(h.png);
  png_read_update_info(h.png, h.info);
  if (png_get_rowbytes(h.png, h.info) != size_t{width} * 4) png_error(h.png, "unexpected PNG row layout");
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t{width} * height * 4);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.pixels.data() + size_t{y} * width * 4;
  png_read_image(h.png, rows.data());
  png_read_end(h.png, nullptr);
  return true;
}

Result<RgbaImage> decode_png_impl(FILE* file, MemoryReader* memory, const DimensionCheck& check) {
  PngErrorState err;
  PngReadHandle h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, png_error_fn, png_warning_fn);
  if (!h.png) return Error("out of memory");
  h.info = png_create_info_struct(h.png);
  if (!h.info) return Error("out of memory");
  Status check_status;
  RgbaImage out;
  std::vector<png_bytep> rows;
  if (!png_decode_into(h, err, file, memory, check, check_status, out, rows)) {
    if (!check_status) return std::move(check_status).error();
    return Error(std::string("PNG decoding failed: ") + err.message);
  }
  return out;
}

}  // namespace

Result<RgbaImage> decode_png_file(const std::filesystem::path& path, const DimensionCheck& check) {
  FilePtr file(std::fopen(path.c_str(), "rbe"));
  if (!file) return io_error("open", path, last_os_error());
  std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 16);
  return decode_png_impl(file.get(), nullptr, check);
}

struct PngRowReader::State {
  PngErrorState err;
  PngReadHandle h;
  FilePtr file;
  uint32_t width = 0, height = 0, next_row = 0;
  bool interlaced = false;
  std::vector<uint8_t> scratch;
};

namespace {

bool png_row_begin(PngRowReader::State& s, const DimensionCheck& check, Status& check_status) {
  if (setjmp(s.err.jump)) return false;
  png_init_io(s.h.png, s.file.get());
  png_set_user_limits(s.h.png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(s.h.png, 0);
  png_read_info(s.h.png, s.h.info);
  s.width = png_get_image_width(s.h.png, s.h.info);
  s.height = png_get_image_height(s.h.png, s.h.info);
  check_status = check(s.width, s.height);
  if (!check_status) return false;
  const int color = png_get_color_type(s.h.png, s.h.info);
  const int depth = png_get_bit_depth(s.h.png, s.h.info);
  s.interlaced = png_get_interlace_type(s.h.png, s.h.info) != PNG_INTERLACE_NONE;
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.h.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s.h.png);
  if (png_get_valid(s.h.png, s.h.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s.h.png);
  if (depth == 16) png_set_scale_16(s.h.png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(s.h.png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(s.h.png, s.h.info, PNG_INFO_tRNS)) {
    png_set_add_alpha(s.h.png, 0xFF, PNG_FILLER_AFTER);
  }
  if (s.interlaced) return true;  // the caller falls back to a whole decode
  png_read_update_info(s.h.png, s.h.info);
  if (png_get_rowbytes(s.h.png, s.h.info) != size_t{s.width} * 4) png_error(s.h.png, "unexpected PNG row layout");
  return true;
}

bool png_row_read(PngRowReader::State& s, uint8_t* out) {
  if (setjmp(s.err.jump)) return false;
  png_read_row(s.h.png, out, nullptr);
  return true;
}

bool png_row_end(PngRowReader::State& s) {
  if (setjmp(s.err.jump)) return false;
  png_read_end(s.h.png, nullptr);
  return true;
}

}  // namespace

PngRowReader::PngRowReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PngRowReader::~PngRowReader() = default;

Result<std::unique_ptr<PngRowReader>> PngRowReader::open(const std::filesystem::path& path,
                                                         const DimensionCheck& check) {
  auto state = std::make_unique<State>();
  state->file.reset(std::fopen(path.c_str(), "rbe"));
  if (!state->file) return io_error("open", path, last_os_error());
  std::setvbuf(state->file.get(), nullptr, _IOFBF, 1 << 16);
  state->h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state->err, png_error_fn, png_warning_fn);
  if (!state->h.png) return Error("out of memory");
  state->h.info = png_create_info_struct(state->h.png);
  if (!state->h.info) return Error("out of memory");
  Status check_status;
  if (!png_row_begin(*state, check, check_status)) {
    if (!check_status) return std::move(check_status).error();
    return Error(std::string("PNG decoding failed: ") + state->err.message);
  }
  return std::unique_ptr<PngRowReader>(new PngRowReader(std::move(state)));
}

uint32_t PngRowReader::width() const { return state_->width; }
uint32_t PngRowReader::height() const { return state_->height; }
bool PngRowReader::interlaced() const { return state_->interlaced; }

Status PngRowReader::read_row(uint8_t* out) {
  if (state_->interlaced || state_->next_row >= state_->height) return Error("PNG decoding failed: no more rows");
  if (!png_row_read(*state_, out)) return Error(std::string("PNG decoding failed: ") + state_->err.message);
  ++state_->next_row;
  return {};
}

Status PngRowReader::finish() {
  if (state_->interlaced) return {};
  state_->scratch.resize(size_t{state_->width} * 4);
  while (state_->next_row < state_->height) TRY(read_row(state_->scratch.data()));
  if (!png_row_end(*state_)) return Error(std::string("PNG decoding failed: ") + state_->err.message);
  return {};
}

// ---------------------------------------------------------------------------------------------
// JPEG.

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

struct JpegDecompress {
  jpeg_decompress_struct cinfo{};
  bool created = false;
  ~JpegDecompress() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool jpeg_decode_into(JpegDecompress& d, JpegError& err, std::span<const uint8_t> bytes, const DimensionCheck& check,
                      Status& check_status, RgbaImage& out, std::vector<uint8_t>& cmyk_row) {
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  jpeg_mem_src(&d.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  check_status = check(d.cinfo.image_width, d.cinfo.image_height);
  if (!check_status) return false;
  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&d.cinfo);
  out.width = d.cinfo.output_width;
  out.height = d.cinfo.output_height;
  out.pixels.resize(size_t{out.width} * out.height * 4);
  if (cmyk) cmyk_row.resize(size_t{out.width} * 4);
  // Adobe writes inverted CMYK; libjpeg reports the saved marker so the common case is right.
  const bool inverted = d.cinfo.saw_Adobe_marker;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    uint8_t* dst = out.row(d.cinfo.output_scanline);
    JSAMPROW row = cmyk ? cmyk_row.data() : dst;
    jpeg_read_scanlines(&d.cinfo, &row, 1);
    if (cmyk) {
      for (uint32_t x = 0; x < out.width; ++x) {
        const uint8_t* p = &cmyk_row[size_t{x} * 4];
        uint32_t c = p[0], m = p[1], yy = p[2], k = p[3];
        if (!inverted) {
          c = 255 - c;
          m = 255 - m;
          yy = 255 - yy;
          k = 255 - k;
        }
        dst[x * 4 + 0] = static_cast<uint8_t>((c * k + 127) / 255);
        dst[x * 4 + 1] = static_cast<uint8_t>((m * k + 127) / 255);
        dst[x * 4 + 2] = static_cast<uint8_t>((yy * k + 127) / 255);
        dst[x * 4 + 3] = 255;
      }
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

Result<RgbaImage> decode_jpeg(std::span<const uint8_t> bytes, const DimensionCheck& check) {
  JpegDecompress d;
  JpegError err;
  d.cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  Status check_status;
  RgbaImage out;
  std::vector<uint8_t> cmyk_row;
  if (!jpeg_decode_into(d, err, bytes, check, check_status, out, cmyk_row)) {
    if (!check_status) return std::move(check_status).error();
    return Error(std::string("JPEG decoding failed: ") + err.message);
  }
  return out;
}

}  // namespace

struct JpegRowReader::State {
  JpegDecompress d;
  JpegError err;
  FilePtr file;
  bool cmyk = false;
  bool inverted = false;
  std::vector<uint8_t> cmyk_row;
};

namespace {

void cmyk_to_rgba(const uint8_t* src, uint8_t* dst, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = src + size_t{x} * 4;
    uint32_t c = p[0], m = p[1], yy = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      yy = 255 - yy;
      k = 255 - k;
    }
    dst[x * 4 + 0] = static_cast<uint8_t>((c * k + 127) / 255);
    dst[x * 4 + 1] = static_cast<uint8_t>((m * k + 127) / 255);
    dst[x * 4 + 2] = static_cast<uint8_t>((yy * k + 127) / 255);
    dst[x * 4 + 3] = 255;
  }
}

bool jpeg_rows_begin(JpegRowReader::State& s, const DimensionCheck& check, Status& check_status) {
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.d.cinfo);
  s.d.created = true;
  jpeg_stdio_src(&s.d.cinfo, s.file.get());
  jpeg_read_header(&s.d.cinfo, TRUE);
  check_status = check(s.d.cinfo.image_width, s.d.cinfo.image_height);
  if (!check_status) return false;
  s.cmyk = s.d.cinfo.jpeg_color_space == JCS_CMYK || s.d.cinfo.jpeg_color_space == JCS_YCCK;
  s.d.cinfo.out_color_space = s.cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&s.d.cinfo);
  s.inverted = s.d.cinfo.saw_Adobe_marker;
  if (s.cmyk) s.cmyk_row.resize(size_t{s.d.cinfo.output_width} * 4);
  return true;
}

bool jpeg_rows_read(JpegRowReader::State& s, uint8_t* out) {
  if (setjmp(s.err.jump)) return false;
  JSAMPROW row = s.cmyk ? s.cmyk_row.data() : out;
  jpeg_read_scanlines(&s.d.cinfo, &row, 1);
  if (s.cmyk) cmyk_to_rgba(s.cmyk_row.data(), out, s.d.cinfo.output_width, s.inverted);
  return true;
}

bool jpeg_rows_end(JpegRowReader::State& s, std::vector<uint8_t>& scratch) {
  if (setjmp(s.err.jump)) return false;
  scratch.resize(size_t{s.d.cinfo.output_width} * 4);
  while (s.d.cinfo.output_scanline < s.d.cinfo.output_height) {
    JSAMPROW row = scratch.data();
    jpeg_read_scanlines(&s.d.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&s.d.cinfo);
  return true;
}

}  // namespace

JpegRowReader::JpegRowReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
JpegRowReader::~JpegRowReader() = default;

Result<std::unique_ptr<JpegRowReader>> JpegRowReader::open(const std::filesystem::path& path,
                                                           const DimensionCheck& check) {
  auto state = std::make_unique<State>();
  state->file.reset(std::fopen(path.c_str(), "rbe"));
  if (!state->file) return io_error("open", path, last_os_error());
  state->d.cinfo.err = jpeg_std_error(&state->err.mgr);
  state->err.mgr.error_exit = jpeg_error_exit;
  state->err.mgr.emit_message = jpeg_quiet;
  Status check_status;
  if (!jpeg_rows_begin(*state, check, check_status)) {
    if (!check_status) return std::move(check_status).error();
    return Error(std::string("JPEG decoding failed: ") + state->err.message);
  }
  return std::unique_ptr<JpegRowReader>(new JpegRowReader(std::move(state)));
}

uint32_t JpegRowReader::width() const { return state_->d.cinfo.output_width; }
uint32_t JpegRowReader::height() const { return state_->d.cinfo.output_height; }

Status JpegRowReader::read_row(uint8_t* out) {
  if (state_->d.cinfo.output_scanline >= state_->d.cinfo.output_height) {
    return Error("JPEG decoding failed: no more rows");
  }
  if (!jpeg_rows_read(*state_, out)) return Error(std::string("JPEG decoding failed: ") + state_->err.message);
  return {};
}

Status JpegRowReader::finish() {
  std::vector<uint8_t> scratch;
  if (!jpeg_rows_end(*state_, scratch)) return Error(std::string("JPEG decoding failed: ") + state_->err.message);
  return {};
}

namespace {

// ---------------------------------------------------------------------------------------------
// WebP.

Result<RgbaImage> decode_webp(std::span<const uint8_t> bytes, const DimensionCheck& check) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return Error("WebP decoding failed: invalid header");
  }
  if (features.has_animation) {
    WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions opts;
    WebPAnimDecoderOptionsInit(&opts);
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    // The canvas size is known from the container before the decoder allocates it.
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return Error("WebP decoding failed: invalid animation container");
    uint32_t cw = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), ch = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    WebPDemuxDelete(demux);
    TRY(check(cw, ch));
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&data, &opts),
                                                                     WebPAnimDecoderDelete);
    if (!dec) return Error("WebP decoding failed: invalid animation");
    uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp)) return Error("WebP decoding failed: no frames");
    RgbaImage out(cw, ch);
    std::memcpy(out.pixels.data(), frame, out.pixels.size());
    return out;
  }
  TRY(check(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height)));
  RgbaImage out(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height));
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(),
                          static_cast<int>(out.width * 4))) {
    return Error("WebP decoding failed: invalid image data");
  }
  return out;
}

}  // namespace

Result<RgbaImage> decode_image(ImageFormat format, std::span<const uint8_t> bytes, const DimensionCheck& check) {
  switch (format) {
    case ImageFormat::Png: {
      MemoryReader reader{bytes, 0};
      return decode_png_impl(nullptr, &reader, check);
    }
    case ImageFormat::Jpeg:
      return decode_jpeg(bytes, check);
    case ImageFormat::WebP:
      return decode_webp(bytes, check);
    case ImageFormat::Gif:
      return decode_gif_first_frame(bytes, check);
    default:
      return Error(std::string("decoding ") + image_format_name(format) + " images is not supported");
  }
}

// ---------------------------------------------------------------------------------------------
// Encoders.

namespace {

struct PngWriteHandle {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriteHandle() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

void png_memory_write(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void png_memory_flush(png_structp) {}

bool png_encode_into(PngWriteHandle& h, PngErrorState& err, const RgbaImage& image, PngSpeed speed,
                     std::vector<uint8_t>& out, std::vector<png_bytep>& rows) {
  if (setjmp(err.jump)) return false;
  png_set_write_fn(h.png, &out, png_memory_write, png_memory_flush);
  png_set_IHDR(h.png, h.info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Fast output for large results: a light zlib level with the Paeth-free adaptive filters
  // compresses photographs and sprites within a few percent of the default at a fraction of the
  // time.
  if (speed == PngSpeed::Fast) {
    png_set_compression_level(h.png, 2);
    png_set_filter(h.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
  } else {
    png_set_compression_level(h.png, 6);
  }
  png_write_info(h.png, h.info);
  rows.resize(image.height);
  for (uint32_t y = 0; y < image.height; ++y) rows[y] = const_cast<png_bytep>(image.row(y));
  png_write_image(h.png, rows.data());
  png_write_end(h.png, nullptr);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const RgbaImage& image, PngSpeed speed) {
  PngErrorState err;
  PngWriteHandle h;
  h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, png_error_fn, png_warning_fn);
  if (!h.png) return Error("out of memory");
  h.info = png_create_info_struct(h.png);
  if (!h.info) return Error("out of memory");
  std::vector<uint8_t> out;
  out.reserve(image.pixels.size() / 4 + 1024);
  std::vector<png_bytep> rows;
  if (!png_encode_into(h, err, image, speed, out, rows)) {
    return Error(std::string("PNG encoding failed: ") + err.message);
  }
  return out;
}

namespace {

struct JpegCompress {
  jpeg_compress_struct cinfo{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegCompress() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

bool jpeg_encode_into(JpegCompress& c, JpegError& err, const RgbaImage& image, int quality) {
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&c.cinfo);
  c.created = true;
  jpeg_mem_dest(&c.cinfo, &c.buffer, &c.size);
  c.cinfo.image_width = image.width;
  c.cinfo.image_height = image.height;
  c.cinfo.input_components = 4;
  c.cinfo.in_color_space = JCS_EXT_RGBX;  // the fourth byte is ignored: alpha is dropped
  jpeg_set_defaults(&c.cinfo);
  jpeg_set_quality(&c.cinfo, quality, TRUE);
  jpeg_start_compress(&c.cinfo, TRUE);
  while (c.cinfo.next_scanline < c.cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.row(c.cinfo.next_scanline));
    jpeg_write_scanlines(&c.cinfo, &row, 1);
  }
  jpeg_finish_compress(&c.cinfo);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
  JpegCompress c;
  JpegError err;
  c.cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  if (!jpeg_encode_into(c, err, image, quality)) {
    return Error(std::string("JPEG encoding failed: ") + err.message);
  }
  return std::vector<uint8_t>(c.buffer, c.buffer + c.size);
}

Result<std::vector<uint8_t>> encode_webp_lossless(const RgbaImage& image) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return Error("WebP encoding failed: library version mismatch");
  config.lossless = 1;
  config.exact = 1;  // keep RGB under fully transparent pixels
  config.quality = 75;
  config.method = 4;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return Error("WebP encoding failed: library version mismatch");
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  std::unique_ptr<WebPPicture, void (*)(WebPPicture*)> guard(&picture, WebPPictureFree);
  if (!WebPPictureImportRGBA(&picture, image.pixels.data(), static_cast<int>(image.width * 4))) {
    return Error("WebP encoding failed: out of memory");
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  std::unique_ptr<WebPMemoryWriter, void (*)(WebPMemoryWriter*)> wguard(&writer, WebPMemoryWriterClear);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture)) {
    return Error("WebP encoding failed: error code " + std::to_string(static_cast<int>(picture.error_code)));
  }
  return std::vector<uint8_t>(writer.mem, writer.mem + writer.size);
}

Result<std::vector<uint8_t>> encode_image(ImageFormat format, const RgbaImage& image) {
  switch (format) {
    case ImageFormat::Png:
      return encode_png(image, PngSpeed::Fast);
    case ImageFormat::Jpeg:
      return encode_jpeg(image);
    case ImageFormat::WebP:
      return encode_webp_lossless(image);
    default:
      return Error(std::string("encoding ") + image_format_name(format) + " images is not supported");
  }
}

}  // namespace tandrel::local
