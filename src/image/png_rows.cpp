#include "image/png_rows.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/isal_loader.hpp"

namespace tandrel::image {

namespace {

constexpr uint32_t kMaxChunk = 0x7fffffffu;  // the PNG limit on chunk lengths and sizes

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

Error failed(std::string_view what) { return Error("PNG decoding failed: " + std::string(what)); }

// The file's bytes, from a FILE (through a buffer) or from memory (in place).
class ByteStream {
 public:
  explicit ByteStream(PngRows::Source s) : file_(s.file), memory_(s.bytes) {
    if (file_) buffer_.resize(size_t{1} << 18);
  }

  // Up to `n` bytes in place; fewer only at the end of the input (0 there).
  std::span<const uint8_t> view(size_t n) {
    if (!file_) {
      const size_t k = std::min(n, memory_.size() - pos_);
      std::span<const uint8_t> out = memory_.subspan(pos_, k);
      pos_ += k;
      return out;
    }
    if (head_ == tail_) {
      head_ = 0;
      tail_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    }
    const size_t k = std::min(n, tail_ - head_);
    std::span<const uint8_t> out(buffer_.data() + head_, k);
    head_ += k;
    return out;
  }

  bool read(uint8_t* out, size_t n) {
    while (n > 0) {
      std::span<const uint8_t> got = view(n);
      if (got.empty()) return false;
      std::memcpy(out, got.data(), got.size());
      out += got.size();
      n -= got.size();
    }
    return true;
  }

  bool skip(size_t n) {
    while (n > 0) {
      std::span<const uint8_t> got = view(n);
      if (got.empty()) return false;
      n -= got.size();
    }
    return true;
  }

 private:
  FILE* file_;
  std::span<const uint8_t> memory_;
  size_t pos_ = 0;
  std::vector<uint8_t> buffer_;
  size_t head_ = 0, tail_ = 0;
};

struct ChunkHeader {
  uint32_t length = 0;
  char type[4] = {};
  bool is(std::string_view t) const { return std::string_view(type, 4) == t; }
  bool critical() const { return (type[0] & 0x20) == 0; }
};

bool read_chunk_header(ByteStream& in, ChunkHeader& h) {
  uint8_t b[8];
  if (!in.read(b, 8)) return false;
  h.length = be32(b);
  std::memcpy(h.type, b + 4, 4);
  return h.length <= kMaxChunk;
}

bool is_chunk_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// ---- Row filters, for 3 or 4 bytes per pixel. `row` holds the filtered bytes of one row (without
// its filter byte) and becomes the raw row; `prev` is the raw row above (zeros for the first).

template <int Bpp>
void unfilter_sub(uint8_t* row, size_t n) {
  for (size_t i = Bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - Bpp]);
}

void unfilter_up(uint8_t* __restrict row, const uint8_t* __restrict prev, size_t n) {
  for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

#if defined(__SSE2__)

template <int Bpp>
__m128i load_pixel(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, Bpp);
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <int Bpp>
void store_pixel(uint8_t* p, __m128i v) {
  const uint32_t x = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
  std::memcpy(p, &x, Bpp);
}

template <int Bpp>
void unfilter_avg(uint8_t* __restrict row, const uint8_t* __restrict prev, size_t n) {
  __m128i a = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  for (size_t i = 0; i < n; i += Bpp) {
    const __m128i b = load_pixel<Bpp>(prev + i);
    // floor((a + b) / 2): the rounded-up average less the bit that rounding added.
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(load_pixel<Bpp>(row + i), avg);
    store_pixel<Bpp>(row + i, a);
  }
}

template <int Bpp>
void unfilter_paeth(uint8_t* __restrict row, const uint8_t* __restrict prev, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, c = zero;  // left and upper-left, in 16-bit lanes
  auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  for (size_t i = 0; i < n; i += Bpp) {
    const __m128i b = _mm_unpacklo_epi8(load_pixel<Bpp>(prev + i), zero);
    const __m128i d = _mm_unpacklo_epi8(load_pixel<Bpp>(row + i), zero);
    // pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|; the first of a, b, c at the smallest wins.
    const __m128i pa0 = _mm_sub_epi16(b, c), pb0 = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(pa0), pb = abs16(pb0), pc = abs16(_mm_add_epi16(pa0, pb0));
    const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    const __m128i use_a = _mm_cmpeq_epi16(pa, smallest), use_b = _mm_cmpeq_epi16(pb, smallest);
    const __m128i b_or_c = _mm_or_si128(_mm_and_si128(use_b, b), _mm_andnot_si128(use_b, c));
    const __m128i pred = _mm_or_si128(_mm_and_si128(use_a, a), _mm_andnot_si128(use_a, b_or_c));
    a = _mm_and_si128(_mm_add_epi16(d, pred), _mm_set1_epi16(0xFF));
    c = b;
    store_pixel<Bpp>(row + i, _mm_packus_epi16(a, a));
  }
}

#else

template <int Bpp>
void unfilter_avg(uint8_t* __restrict row, const uint8_t* __restrict prev, size_t n) {
  for (size_t i = 0; i < Bpp && i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
  for (size_t i = Bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + ((row[i - Bpp] + prev[i]) >> 1));
}

template <int Bpp>
void unfilter_paeth(uint8_t* __restrict row, const uint8_t* __restrict prev, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= Bpp ? row[i - Bpp] : 0, b = prev[i], c = i >= Bpp ? prev[i - Bpp] : 0;
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    row[i] = static_cast<uint8_t>(row[i] + pred);
  }
}

#endif

template <int Bpp>
void unfilter(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t n) {
  switch (filter) {
    case 1:
      unfilter_sub<Bpp>(row, n);
      return;
    case 2:
      unfilter_up(row, prev, n);
      return;
    case 3:
      unfilter_avg<Bpp>(row, prev, n);
      return;
    case 4:
      unfilter_paeth<Bpp>(row, prev, n);
      return;
    default:
      return;
  }
}

}  // namespace

struct PngRows::State {
  explicit State(Source s) : in(s) {}
  ByteStream in;
  const Isal* isal = nullptr;
  inflate_state z{};
  uint32_t width = 0, height = 0, next_row = 0;
  int bpp = 4;  // 3: RGB, 4: RGBA
  size_t row_bytes = 0;
  // The raw rows: the current one after its filter byte, and the one above.
  std::vector<uint8_t> cur, prev;
  uint32_t chunk_left = 0;  // bytes of the current IDAT not handed to inflate yet
  uint32_t crc = 0;
  bool stream_ended = false;

  // Checks the CRC of the IDAT just consumed and opens the next one; an image data stream that
  // stops before its end is reported here.
  Status next_idat() {
    uint8_t stored[4];
    if (!in.read(stored, 4)) return failed("unexpected end of PNG data");
    if (be32(stored) != crc) return failed("IDAT: CRC error");
    ChunkHeader h;
    if (!read_chunk_header(in, h)) return failed("unexpected end of PNG data");
    if (!h.is("IDAT")) return failed("Not enough image data");
    chunk_left = h.length;
    crc = isal->crc32(0, reinterpret_cast<const unsigned char*>(h.type), 4);
    return {};
  }

  Status feed() {
    while (chunk_left == 0) TRY(next_idat());
    std::span<const uint8_t> got = in.view(chunk_left);
    if (got.empty()) return failed("unexpected end of PNG data");
    chunk_left -= static_cast<uint32_t>(got.size());
    crc = isal->crc32(crc, got.data(), got.size());
    z.next_in = const_cast<uint8_t*>(got.data());
    z.avail_in = static_cast<uint32_t>(got.size());
    return {};
  }

  // Inflates exactly `n` bytes; `stop_at_end` ends early (returning the count) at the end of the
  // stream instead of failing.
  Result<size_t> inflate_into(uint8_t* out, size_t n, bool stop_at_end) {
    z.next_out = out;
    z.avail_out = static_cast<uint32_t>(n);
    while (z.avail_out > 0) {
      if (stream_ended) {
        if (stop_at_end) break;
        return failed("Not enough image data");
      }
      const uint32_t in_before = z.avail_in, out_before = z.avail_out;
      const int rc = isal->inflate(&z);
      // A wrong Adler-32 at the very end leaves every pixel intact; libpng lets it pass too.
      if (rc == ISAL_INCORRECT_CHECKSUM || z.block_state == ISAL_BLOCK_FINISH) {
        stream_ended = true;
        continue;
      }
      if (rc < 0 || rc == ISAL_NEED_DICT) return failed("IDAT: invalid compressed data");
      if (z.avail_out == 0) break;
      // Input is fed only once inflate has given out everything it holds: it reads ahead.
      if (z.avail_in == 0) {
        TRY(feed());
      } else if (z.avail_in == in_before && z.avail_out == out_before) {
        return failed("IDAT: invalid compressed data");
      }
    }
    return n - z.avail_out;
  }

  Status read_raw_row() {
    TRY_ASSIGN(size_t got, inflate_into(cur.data(), row_bytes + 1, false));
    (void)got;
    if (cur[0] > 4) return failed("bad adaptive filter value");
    return {};
  }
};

PngRows::PngRows(std::unique_ptr<State> state) : state_(std::move(state)) {}
PngRows::~PngRows() = default;

Result<std::unique_ptr<PngRows>> PngRows::open(Source source, const DecodeLimits& limits) {
  const Isal* isal = tandrel::isal();
  if (isal == nullptr) return std::unique_ptr<PngRows>();
  auto s = std::make_unique<State>(source);
  s->isal = isal;
  ByteStream& in = s->in;
  uint8_t sig[8];
  if (!in.read(sig, 8) || std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) != 0) return std::unique_ptr<PngRows>();
  ChunkHeader h;
  uint8_t ihdr[17];
  if (!read_chunk_header(in, h) || !h.is("IHDR") || h.length != 13) return std::unique_ptr<PngRows>();
  std::memcpy(ihdr, h.type, 4);
  if (!in.read(ihdr + 4, 13)) return std::unique_ptr<PngRows>();
  uint8_t stored[4];
  if (!in.read(stored, 4) || be32(stored) != isal->crc32(0, ihdr, 17)) return std::unique_ptr<PngRows>();
  const uint32_t width = be32(ihdr + 4), height = be32(ihdr + 8);
  const uint8_t depth = ihdr[12], colour = ihdr[13];
  // Rows are inflated in one call each, so a row must fit in 32 bits.
  if (width == 0 || height == 0 || width >= (1u << 29) || height > kMaxChunk) return std::unique_ptr<PngRows>();
  if (depth != 8 || (colour != 2 && colour != 6) || ihdr[14] != 0 || ihdr[15] != 0 || ihdr[16] != 0)
    return std::unique_ptr<PngRows>();
  // Up to the image data: ancillary chunks are passed over (none of them changes 8-bit RGB or
  // RGBA samples without gamma handling, except tRNS); any critical chunk, a transparency
  // chunk or an oddly named chunk goes to libpng.
  for (;;) {
    if (!read_chunk_header(in, h)) return std::unique_ptr<PngRows>();
    for (char c : h.type) {
      if (!is_chunk_letter(c)) return std::unique_ptr<PngRows>();
    }
    if (h.is("IDAT")) break;
    if (h.critical() || h.is("tRNS")) return std::unique_ptr<PngRows>();
    if (!in.skip(size_t{h.length} + 4)) return std::unique_ptr<PngRows>();
  }
  TRY(limits.check(width, height));
  s->width = width;
  s->height = height;
  s->bpp = colour == 6 ? 4 : 3;
  s->row_bytes = size_t{width} * s->bpp;
  s->cur.assign(s->row_bytes + 1 + 4, 0);
  s->prev.assign(s->row_bytes + 4, 0);
  s->chunk_left = h.length;
  s->crc = isal->crc32(0, reinterpret_cast<const unsigned char*>(h.type), 4);
  isal->inflate_init(&s->z);
  s->z.crc_flag = ISAL_ZLIB;
  return std::unique_ptr<PngRows>(new PngRows(std::move(s)));
}

uint32_t PngRows::width() const { return state_->width; }
uint32_t PngRows::height() const { return state_->height; }

Status PngRows::read_row(uint8_t* out) {
  State& s = *state_;
  if (s.next_row >= s.height) return failed("no more rows");
  TRY(s.read_raw_row());
  uint8_t* raw = s.cur.data() + 1;
  if (s.bpp == 4) {
    unfilter<4>(s.cur[0], raw, s.prev.data(), s.row_bytes);
    std::memcpy(out, raw, s.row_bytes);
  } else {
    unfilter<3>(s.cur[0], raw, s.prev.data(), s.row_bytes);
    for (uint32_t x = 0; x < s.width; ++x) {
      std::memcpy(out + size_t{x} * 4, raw + size_t{x} * 3, 3);
      out[size_t{x} * 4 + 3] = 255;
    }
  }
  std::memcpy(s.prev.data(), raw, s.row_bytes);
  ++s.next_row;
  return {};
}

Status PngRows::finish() {
  State& s = *state_;
  for (; s.next_row < s.height; ++s.next_row) TRY(s.read_raw_row());
  // The end of the stream: data beyond the last row is let pass, as libpng does.
  while (!s.stream_ended) TRY(s.inflate_into(s.cur.data(), s.cur.size(), true));
  // The rest of the image data, then the chunks up to IEND.
  while (s.chunk_left > 0) {
    std::span<const uint8_t> got = s.in.view(s.chunk_left);
    if (got.empty()) return failed("unexpected end of PNG data");
    s.chunk_left -= static_cast<uint32_t>(got.size());
    s.crc = s.isal->crc32(s.crc, got.data(), got.size());
  }
  uint8_t stored[4];
  if (!s.in.read(stored, 4)) return failed("unexpected end of PNG data");
  if (be32(stored) != s.crc) return failed("IDAT: CRC error");
  for (;;) {
    ChunkHeader h;
    if (!read_chunk_header(s.in, h)) return failed("unexpected end of PNG data");
    if (h.is("IEND")) {
      uint8_t rest[4];
      if (h.length != 0 || !s.in.read(rest, 4)) return failed("IEND: invalid");
      if (be32(rest) != s.isal->crc32(0, reinterpret_cast<const unsigned char*>(h.type), 4)) {
        return failed("IEND: CRC error");
      }
      return {};
    }
    if (!s.in.skip(size_t{h.length} + 4)) return failed("unexpected end of PNG data");
  }
}

}  // namespace tandrel::image
