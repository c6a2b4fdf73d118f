#include "image/png_codec.hpp"

#include <png.h>
#include <sys/mman.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "image/file_source.hpp"
#include "image/image_libraries.hpp"
#include "image/png_rows.hpp"
#include "image/png_write.hpp"

namespace tandrel::image {

namespace {

// libpng reports errors by long-jumping out of the failing call. Every function that calls into
// libpng sets the jump target first and keeps no object with a destructor between setjmp and its
// end; what must survive the jump lives in the caller.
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

Error decoding_failed(const PngErrorState& err) { return Error(std::string("PNG decoding failed: ") + err.message); }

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

Status create_read_handle(PngReadHandle& h, PngErrorState& err) {
  TRY(png_library());
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, png_error_fn, png_warning_fn);
  if (!h.png) return Error("out of memory");
  h.info = png_create_info_struct(h.png);
  if (!h.info) return Error("out of memory");
  return {};
}

// Reads the header through png_read_info, runs the check on the size and asks libpng for 8-bit
// RGBA rows whatever the stored colour type and depth. Runs under the caller's setjmp; returns
// false when the check failed (its error in `check_status`).
bool png_begin_rgba8(png_structp png, png_infop info, const DecodeLimits& limits, Status& check_status) {
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, limits.png_chunk_bytes);
  // libpng reads these chunks whole at the length the file claims, past any chunk limit (it only
  // warns): a 70-byte file claiming a 1 GiB text or EXIF chunk would have that much allocated.
  // Nothing here uses them (the orientation comes from the header scan), so they are skipped
  // unread.
  static const png_byte kUnread[] = "tEXt\0zTXt\0iTXt\0eXIf\0sPLT\0pCAL\0sCAL";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnread, 7);
  png_read_info(png, info);
  check_status = limits.check(png_get_image_width(png, info), png_get_image_height(png, info));
  if (!check_status) return false;
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  return true;
}

// Applies the transformations and checks that rows come out as width x 4 bytes.
void png_update_rgba8(png_structp png, png_infop info) {
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{png_get_image_width(png, info)} * 4) {
    png_error(png, "unexpected PNG row layout");
  }
}

// The whole decode; the pixel buffer and row table are owned by the caller.
bool png_decode_into(PngReadHandle& h, PngErrorState& err, FILE* file, MemoryReader* memory, const DecodeLimits& limits,
                     Status& check_status, RgbaImage& out, std::vector<png_bytep>& rows) {
  if (setjmp(err.jump)) return false;
  if (file)
    png_init_io(h.png, file);
  else
    png_set_read_fn(h.png, memory, png_memory_read);
  if (!png_begin_rgba8(h.png, h.info, limits, check_status)) return false;
  png_set_interlace_handling(h.png);
  png_update_rgba8(h.png, h.info);
  const png_uint_32 width = png_get_image_width(h.png, h.info);
  const png_uint_32 height = png_get_image_height(h.png, h.info);
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t{width} * height * 4);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.pixels.data() + size_t{y} * width * 4;
  png_read_image(h.png, rows.data());
  png_read_end(h.png, nullptr);
  return true;
}

// Asks for the pages of a large buffer in 2 MiB pages where the system leaves that to the
// program: a 64 MiB image then takes 32 page faults instead of 16384. Only a hint.
void prefer_huge_pages(void* data, size_t size) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

// The whole image through the fast row reader; no value when it does not take the file.
Result<std::optional<RgbaImage>> decode_png_rows(FILE* file, MemoryReader* memory, const DecodeLimits& limits) {
  PngRows::Source source;
  source.file = file;
  if (memory) source.bytes = memory->bytes;
  TRY_ASSIGN(std::unique_ptr<PngRows> rows, PngRows::open(source, limits));
  if (!rows) {
    if (file && std::fseek(file, 0, SEEK_SET) != 0) return Error("PNG decoding failed: cannot read the file again");
    return std::optional<RgbaImage>();
  }
  // The pixels are reserved and grown a band of rows at a time as they are decoded, not zeroed
  // first: zeroing a large image at once (and faulting in its pages) would hold up the decoding
  // threads, where a band is faulted in beside them and zeroed in the cache just before it is
  // written.
  RgbaImage out;
  out.width = rows->width();
  out.height = rows->height();
  const size_t row_bytes = size_t{out.width} * 4;
  out.pixels.reserve(row_bytes * out.height);
  prefer_huge_pages(out.pixels.data(), out.pixels.capacity());
  const uint32_t band = static_cast<uint32_t>(std::max<size_t>(1, (size_t{64} << 10) / row_bytes));
  for (uint32_t y = 0; y < out.height; ++y) {
    if (y % band == 0) out.pixels.resize(row_bytes * std::min<uint64_t>(out.height, uint64_t{y} + band));
    TRY(rows->read_row(out.row(y)));
  }
  TRY(rows->finish());
  return std::optional<RgbaImage>(std::move(out));
}

Result<RgbaImage> decode_png_from(FILE* file, MemoryReader* memory, const DecodeLimits& limits) {
  TRY_ASSIGN(std::optional<RgbaImage> fast, decode_png_rows(file, memory, limits));
  if (fast) return std::move(*fast);
  PngErrorState err;
  PngReadHandle h;
  TRY(create_read_handle(h, err));
  Status check_status;
  RgbaImage out;
  std::vector<png_bytep> rows;
  if (!png_decode_into(h, err, file, memory, limits, check_status, out, rows)) {
    if (!check_status) return std::move(check_status).error();
    return decoding_failed(err);
  }
  return out;
}

}  // namespace

Result<RgbaImage> decode_png(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  MemoryReader reader{bytes, 0};
  return decode_png_from(nullptr, &reader, limits);
}

Result<RgbaImage> decode_png_file(const std::filesystem::path& path, const DecodeLimits& limits) {
  TRY_ASSIGN(FilePtr file, open_image_file(path));
  return decode_png_from(file.get(), nullptr, limits);
}

struct PngRowReader::State {
  FilePtr file;                   // first, so it is closed after the readers (the fast one may read it on a thread)
  std::unique_ptr<PngRows> fast;  // when set, libpng is not used
  PngErrorState err;
  PngReadHandle h;
  uint32_t width = 0, height = 0, next_row = 0;
  bool interlaced = false;
  std::vector<uint8_t> scratch;
};

namespace {

bool png_row_begin(PngRowReader::State& s, const DecodeLimits& limits, Status& check_status) {
  if (setjmp(s.err.jump)) return false;
  png_init_io(s.h.png, s.file.get());
  if (!png_begin_rgba8(s.h.png, s.h.info, limits, check_status)) return false;
  s.width = png_get_image_width(s.h.png, s.h.info);
  s.height = png_get_image_height(s.h.png, s.h.info);
  s.interlaced = png_get_interlace_type(s.h.png, s.h.info) != PNG_INTERLACE_NONE;
  if (s.interlaced) return true;  // the caller falls back to a whole decode
  png_update_rgba8(s.h.png, s.h.info);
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
                                                         const DecodeLimits& limits) {
  auto state = std::make_unique<State>();
  TRY_ASSIGN(state->file, open_image_file(path));
  TRY_ASSIGN(state->fast, PngRows::open(PngRows::Source{state->file.get(), {}}, limits));
  if (state->fast) {
    state->width = state->fast->width();
    state->height = state->fast->height();
    return std::unique_ptr<PngRowReader>(new PngRowReader(std::move(state)));
  }
  if (std::fseek(state->file.get(), 0, SEEK_SET) != 0) return Error("PNG decoding failed: cannot read the file again");
  TRY(create_read_handle(state->h, state->err));
  Status check_status;
  if (!png_row_begin(*state, limits, check_status)) {
    if (!check_status) return std::move(check_status).error();
    return decoding_failed(state->err);
  }
  return std::unique_ptr<PngRowReader>(new PngRowReader(std::move(state)));
}

uint32_t PngRowReader::width() const { return state_->width; }
uint32_t PngRowReader::height() const { return state_->height; }
bool PngRowReader::interlaced() const { return state_->interlaced; }

Status PngRowReader::read_row(uint8_t* out) {
  if (state_->fast) return state_->fast->read_row(out);
  if (state_->interlaced || state_->next_row >= state_->height) return Error("PNG decoding failed: no more rows");
  if (!png_row_read(*state_, out)) return decoding_failed(state_->err);
  ++state_->next_row;
  return {};
}

void PngRowReader::discard_rest() {
  if (state_->fast) state_->fast->discard_rest();
}

Status PngRowReader::finish() {
  if (state_->fast) return state_->fast->finish();
  if (state_->interlaced) return {};
  state_->scratch.resize(size_t{state_->width} * 4);
  while (state_->next_row < state_->height) TRY(read_row(state_->scratch.data()));
  if (!png_row_end(*state_)) return decoding_failed(state_->err);
  return {};
}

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

bool png_encode_into(PngWriteHandle& h, PngErrorState& err, const RgbaImage& image, PngColourSpace colour_space,
                     std::vector<uint8_t>& out, std::vector<png_bytep>& rows) {
  if (setjmp(err.jump)) return false;
  png_set_write_fn(h.png, &out, png_memory_write, png_memory_flush);
  png_set_IHDR(h.png, h.info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colour_space == PngColourSpace::Srgb) png_set_sRGB(h.png, h.info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_set_compression_level(h.png, 6);
  png_write_info(h.png, h.info);
  rows.resize(image.height);
  for (uint32_t y = 0; y < image.height; ++y) rows[y] = const_cast<png_bytep>(image.row(y));
  png_write_image(h.png, rows.data());
  png_write_end(h.png, nullptr);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const RgbaImage& image, PngSpeed speed, PngColourSpace colour_space) {
  if (speed == PngSpeed::Fast) return encode_png_fast(image, colour_space);
  PngErrorState err;
  PngWriteHandle h;
  TRY(png_library());
  h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, png_error_fn, png_warning_fn);
  if (!h.png) return Error("out of memory");
  h.info = png_create_info_struct(h.png);
  if (!h.info) return Error("out of memory");
  std::vector<uint8_t> out;
  out.reserve(image.pixels.size() / 4 + 1024);
  std::vector<png_bytep> rows;
  if (!png_encode_into(h, err, image, colour_space, out, rows)) {
    return Error(std::string("PNG encoding failed: ") + err.message);
  }
  return out;
}

}  // namespace tandrel::image
