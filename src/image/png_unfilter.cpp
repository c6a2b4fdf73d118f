#include "image/png_unfilter.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tandrel::image {

namespace {

// The Paeth predictor as the format defines it: of a (left), b (above) and c (upper left), the
// one nearest to a + b - c, ties going to a, then b.
inline int paeth_scalar(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Pixel p of a row with Bpp bytes per pixel as 4 bytes (the fourth of RGB is the next pixel's
// first byte, or slack, and is never kept).
template <int Bpp>
inline uint32_t load_pixel(const uint8_t* row, size_t p) {
  uint32_t v;
  std::memcpy(&v, row + p * Bpp, 4);
  return v;
}

// RGB rows come out opaque; RGBA rows keep their alpha.
template <int Bpp>
constexpr uint32_t kAlphaFill = Bpp == 3 ? 0xFF000000u : 0u;

inline void store_pixel(uint8_t* out, size_t p, uint32_t v) { std::memcpy(out + p * 4, &v, 4); }

// The rest of a row from pixel `from` on, byte by byte: for the few pixels the vector loops leave
// (Sub and Up only there, whose predictions need no pixel above and to the left) and for builds
// without SSE2. The upper-left pixel is carried over from the pixel before, because `out` may be
// `prev` and then already holds the new row there.
template <int Bpp>
void unfilter_tail(uint8_t filter, const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t from,
                   uint32_t width) {
  int c[4] = {0, 0, 0, 0};
  for (uint32_t p = from; p < width; ++p) {
    for (int k = 0; k < Bpp; ++k) {
      const int x = raw[size_t{p} * Bpp + k];
      const int a = p > 0 ? out[size_t{p - 1} * 4 + k] : 0;
      const int b = prev ? prev[size_t{p} * 4 + k] : 0;
      int pred = 0;
      switch (filter) {
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) >> 1;
          break;
        case 4:
          pred = paeth_scalar(a, b, c[k]);
          break;
        default:
          break;
      }
      c[k] = b;
      out[size_t{p} * 4 + k] = static_cast<uint8_t>(x + pred);
    }
    if (Bpp == 3) out[size_t{p} * 4 + 3] = 255;
  }
}

#if defined(__SSE2__)

// Four pixels as 16 bytes; for RGB the fourth byte of each is 0.
template <int Bpp>
inline __m128i load4(const uint8_t* raw, size_t p) {
  if constexpr (Bpp == 4) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + p * 4));
  } else {
    const __m128i v =
        _mm_setr_epi32(static_cast<int>(load_pixel<3>(raw, p)), static_cast<int>(load_pixel<3>(raw, p + 1)),
                       static_cast<int>(load_pixel<3>(raw, p + 2)), static_cast<int>(load_pixel<3>(raw, p + 3)));
    return _mm_and_si128(v, _mm_set1_epi32(0x00FFFFFF));
  }
}

inline void store4(uint8_t* out, size_t p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p * 4), v); }

template <int Bpp>
void unfilter_none(const uint8_t* raw, uint8_t* out, uint32_t width) {
  if constexpr (Bpp == 4) {
    std::memcpy(out, raw, size_t{width} * 4);
  } else {
    for (uint32_t p = 0; p < width; ++p) store_pixel(out, p, load_pixel<3>(raw, p) | 0xFF000000u);
  }
}

// Each pixel plus the one before: a prefix sum over the four pixels of a vector, plus the last
// pixel of the vector before.
template <int Bpp>
void unfilter_sub(const uint8_t* raw, uint8_t* out, uint32_t width) {
  const __m128i fill = _mm_set1_epi32(static_cast<int>(kAlphaFill<Bpp>));
  __m128i last = _mm_setzero_si128();
  uint32_t p = 0;
  for (; p + 4 <= width; p += 4) {
    __m128i x = load4<Bpp>(raw, p);
    x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi8(x, last);
    last = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
    store4(out, p, _mm_or_si128(x, fill));
  }
  unfilter_tail<Bpp>(1, raw, nullptr, out, p, width);
}

template <int Bpp>
void unfilter_up(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t width) {
  const __m128i fill = _mm_set1_epi32(static_cast<int>(kAlphaFill<Bpp>));
  uint32_t p = 0;
  for (; p + 4 <= width; p += 4) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + size_t{p} * 4));
    store4(out, p, _mm_or_si128(_mm_add_epi8(load4<Bpp>(raw, p), b), fill));
  }
  unfilter_tail<Bpp>(2, raw, prev, out, p, width);
}

template <int Bpp>
inline __m128i load1(const uint8_t* row, size_t p) {
  return _mm_cvtsi32_si128(static_cast<int>(load_pixel<Bpp>(row, p)));
}

inline void store1(uint8_t* out, size_t p, __m128i v, uint32_t fill) {
  store_pixel(out, p, static_cast<uint32_t>(_mm_cvtsi128_si32(v)) | fill);
}

// One pixel at a time: each depends on the one just written. Without a row above, b is 0.
template <int Bpp>
void unfilter_avg(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t width) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
  for (uint32_t p = 0; p < width; ++p) {
    if (prev) b = load1<4>(prev, p);
    // floor((a + b) / 2): the rounded-up average less the bit that rounding added.
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(load1<Bpp>(raw, p), avg);
    store1(out, p, a, kAlphaFill<Bpp>);
  }
}

// One pixel at a time, in 16-bit lanes. The choice among a, b and c is turned into comparisons
// of a with bounds that depend only on the row above (e = b - c):
//   a wins when a <= c + min(e, -2e) or a >= c + max(e, -2e);
//   otherwise b wins when e > 0 and 2a >= 3c - b, or e < 0 and 2a <= 3c - b; else c.
// So the chain from one pixel to the next is two comparisons and two selections long, against
// three absolute values and a minimum before them in the textbook form.
template <int Bpp>
void unfilter_paeth(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  __m128i a = zero, c = zero;
  for (uint32_t p = 0; p < width; ++p) {
    const __m128i b = _mm_unpacklo_epi8(load1<4>(prev, p), zero);
    const __m128i d = _mm_unpacklo_epi8(load1<Bpp>(raw, p), zero);
    // Bounds from the row above only: off the chain.
    const __m128i e = _mm_sub_epi16(b, c);
    const __m128i m2 = _mm_sub_epi16(zero, _mm_add_epi16(e, e));
    const __m128i lo = _mm_add_epi16(c, _mm_min_epi16(e, m2));
    const __m128i hi = _mm_add_epi16(c, _mm_max_epi16(e, m2));
    const __m128i negative = _mm_cmpgt_epi16(zero, e);
    const __m128i k = _mm_sub_epi16(_mm_add_epi16(c, _mm_add_epi16(c, c)), b);
    // e > 0: 2a > k - 1; e < 0: not 2a > k.
    const __m128i kx = _mm_sub_epi16(_mm_sub_epi16(k, one), negative);
    // The chain.
    const __m128i not_a = _mm_and_si128(_mm_cmpgt_epi16(a, lo), _mm_cmpgt_epi16(hi, a));
    const __m128i use_b = _mm_xor_si128(_mm_cmpgt_epi16(_mm_add_epi16(a, a), kx), negative);
    const __m128i b_or_c = _mm_or_si128(_mm_and_si128(use_b, b), _mm_andnot_si128(use_b, c));
    const __m128i pred = _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
    // Both are below 256, so a byte-wise add wraps the low byte and leaves the high byte 0.
    a = _mm_add_epi8(d, pred);
    c = b;
    store1(out, p, _mm_packus_epi16(a, a), kAlphaFill<Bpp>);
  }
}

#else

template <int Bpp>
void unfilter_none(const uint8_t* raw, uint8_t* out, uint32_t width) {
  unfilter_tail<Bpp>(0, raw, nullptr, out, 0, width);
}
template <int Bpp>
void unfilter_sub(const uint8_t* raw, uint8_t* out, uint32_t width) {
  unfilter_tail<Bpp>(1, raw, nullptr, out, 0, width);
}
template <int Bpp>
void unfilter_up(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t width) {
  unfilter_tail<Bpp>(2, raw, prev, out, 0, width);
}
template <int Bpp>
void unfilter_avg(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t width) {
  unfilter_tail<Bpp>(3, raw, prev, out, 0, width);
}
template <int Bpp>
void unfilter_paeth(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t width) {
  unfilter_tail<Bpp>(4, raw, prev, out, 0, width);
}

#endif

template <int Bpp>
void unfilter(uint8_t filter, const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t width) {
  // Without a row above, Up is None and Paeth is Sub (b and c are 0, so a always wins).
  switch (filter) {
    case 0:
      return unfilter_none<Bpp>(raw, out, width);
    case 1:
      return unfilter_sub<Bpp>(raw, out, width);
    case 2:
      return prev ? unfilter_up<Bpp>(raw, prev, out, width) : unfilter_none<Bpp>(raw, out, width);
    case 3:
      return unfilter_avg<Bpp>(raw, prev, out, width);
    case 4:
      return prev ? unfilter_paeth<Bpp>(raw, prev, out, width) : unfilter_sub<Bpp>(raw, out, width);
    default:
      return;
  }
}

}  // namespace

void unfilter_row(uint8_t filter, int bytes_per_pixel, const uint8_t* raw, const uint8_t* prev, uint8_t* out,
                  uint32_t width) {
  if (bytes_per_pixel == 4)
    unfilter<4>(filter, raw, prev, out, width);
  else
    unfilter<3>(filter, raw, prev, out, width);
}

}  // namespace tandrel::image
