#include "local/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tandrel::local {

namespace {

constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * kPi;
  return std::sin(a) / a;
}

double kernel(ResizeFilter filter, double x) {
  const double ax = std::fabs(x);
  switch (filter) {
    case ResizeFilter::Nearest:
      return ax <= 0.5 ? 1.0 : 0.0;
    case ResizeFilter::Triangle:
      return ax < 1.0 ? 1.0 - ax : 0.0;
    case ResizeFilter::CatmullRom: {
      // Cubic convolution with B = 0, C = 0.5.
      if (ax < 1.0) return 1.5 * ax * ax * ax - 2.5 * ax * ax + 1.0;
      if (ax < 2.0) return -0.5 * ax * ax * ax + 2.5 * ax * ax - 4.0 * ax + 2.0;
      return 0.0;
    }
    case ResizeFilter::Gaussian:  // sigma 0.5
      return 0.7978845608 * std::exp(-2.0 * x * x);
    case ResizeFilter::Lanczos3:
      return ax < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

double support(ResizeFilter filter) {
  switch (filter) {
    case ResizeFilter::Nearest:
      return 0.0;
    case ResizeFilter::Triangle:
      return 1.0;
    case ResizeFilter::CatmullRom:
      return 2.0;
    case ResizeFilter::Gaussian:
      return 3.0;
    case ResizeFilter::Lanczos3:
      return 3.0;
  }
  return 1.0;
}

// The contributions of source samples to each output sample of one axis, normalised to sum 1.
struct AxisWeights {
  std::vector<uint32_t> start;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // out x max_taps
  uint32_t max_taps = 1;
  // The widest source window before zero taps were trimmed: the rows a streamed resize keeps.
  uint32_t max_span = 1;

  const float* of(uint32_t o) const { return weights.data() + size_t{o} * max_taps; }
};

AxisWeights filter_weights(uint32_t in, uint32_t out, ResizeFilter filter) {
  AxisWeights aw;
  aw.start.resize(out);
  aw.count.resize(out);
  const double ratio = static_cast<double>(in) / out;
  const double sratio = std::max(ratio, 1.0);
  const double src_support = support(filter) * sratio;
  std::vector<std::vector<double>> all(out);
  std::vector<uint32_t> first(out);
  for (uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * ratio;
    std::vector<double>& ws = all[o];
    if (filter == ResizeFilter::Nearest) {
      first[o] = std::min(static_cast<uint32_t>(std::floor(center)), in - 1);
      ws.push_back(1.0);
      continue;
    }
    int64_t left = static_cast<int64_t>(std::floor(center - src_support));
    left = std::clamp<int64_t>(left, 0, int64_t{in} - 1);
    int64_t right = static_cast<int64_t>(std::ceil(center + src_support));
    right = std::clamp<int64_t>(right, left + 1, int64_t{in});
    const double c = center - 0.5;
    aw.max_span = std::max<uint32_t>(aw.max_span, static_cast<uint32_t>(right - left));
    double sum = 0.0;
    for (int64_t i = left; i < right; ++i) {
      const double w = kernel(filter, (static_cast<double>(i) - c) / sratio);
      ws.push_back(w);
      sum += w;
    }
    // Drop taps that contribute nothing (the zeros of Lanczos and Catmull-Rom at whole offsets).
    size_t lead = 0;
    while (lead + 1 < ws.size() && ws[lead] == 0.0) ++lead;
    size_t trail = ws.size();
    while (trail > lead + 1 && ws[trail - 1] == 0.0) --trail;
    if (sum == 0.0) {
      const int64_t nearest = std::clamp<int64_t>(static_cast<int64_t>(std::floor(center)), left, right - 1);
      first[o] = static_cast<uint32_t>(nearest);
      ws.assign(1, 1.0);
      continue;
    }
    first[o] = static_cast<uint32_t>(left + static_cast<int64_t>(lead));
    std::vector<double> kept(ws.begin() + static_cast<std::ptrdiff_t>(lead),
                             ws.begin() + static_cast<std::ptrdiff_t>(trail));
    for (double& w : kept) w /= sum;
    ws = std::move(kept);
  }
  uint32_t max_taps = 1;
  for (const auto& ws : all) max_taps = std::max<uint32_t>(max_taps, static_cast<uint32_t>(ws.size()));
  aw.max_taps = max_taps;
  aw.weights.assign(size_t{out} * max_taps, 0.0f);
  for (uint32_t o = 0; o < out; ++o) {
    aw.start[o] = first[o];
    aw.count[o] = static_cast<uint32_t>(all[o].size());
    for (size_t t = 0; t < all[o].size(); ++t) aw.weights[size_t{o} * max_taps + t] = static_cast<float>(all[o][t]);
  }
  return aw;
}

// Exact box coverage: output o covers [o * ratio, (o + 1) * ratio) of the source.
AxisWeights area_weights(uint32_t in, uint32_t out) {
  AxisWeights aw;
  aw.start.resize(out);
  aw.count.resize(out);
  const double ratio = static_cast<double>(in) / out;
  std::vector<std::vector<double>> all(out);
  uint32_t max_taps = 1;
  for (uint32_t o = 0; o < out; ++o) {
    const double lo = o * ratio, hi = std::min<double>((o + 1) * ratio, in);
    uint32_t first = std::min(static_cast<uint32_t>(std::floor(lo)), in - 1);
    uint32_t last = std::min(static_cast<uint32_t>(std::ceil(hi)), in);
    if (last <= first) last = first + 1;
    double sum = 0.0;
    for (uint32_t i = first; i < last; ++i) {
      const double w = std::max(0.0, std::min<double>(i + 1, hi) - std::max<double>(i, lo));
      all[o].push_back(w);
      sum += w;
    }
    if (sum <= 0.0)
      all[o].assign(last - first, 1.0 / (last - first));
    else
      for (double& w : all[o]) w /= sum;
    aw.start[o] = first;
    max_taps = std::max<uint32_t>(max_taps, static_cast<uint32_t>(all[o].size()));
  }
  aw.max_taps = max_taps;
  aw.max_span = max_taps;
  aw.weights.assign(size_t{out} * max_taps, 0.0f);
  for (uint32_t o = 0; o < out; ++o) {
    aw.count[o] = static_cast<uint32_t>(all[o].size());
    for (size_t t = 0; t < all[o].size(); ++t) aw.weights[size_t{o} * max_taps + t] = static_cast<float>(all[o][t]);
  }
  return aw;
}

// Colour is filtered weighted by alpha (premultiplied), so the colour of transparent pixels never
// bleeds into visible ones. A float row holds (r * a / 255, g * a / 255, b * a / 255, a) per
// pixel; the horizontal pass divides the colour by the filtered alpha again. Rows that are fully
// opaque (the common case) or fully transparent take shortcuts with the same result.
enum class RowAlpha : uint8_t { Unknown, Transparent, Opaque, Mixed };

RowAlpha classify_row(const uint8_t* row, uint32_t width) {
  unsigned all = 255, any = 0;
  for (uint32_t x = 0; x < width; ++x) {
    const unsigned a = row[size_t{x} * 4 + 3];
    all &= a;
    any |= a;
  }
  if (any == 0) return RowAlpha::Transparent;
  return all == 255 ? RowAlpha::Opaque : RowAlpha::Mixed;
}

constexpr float kInv255 = 1.0f / 255.0f;

// acc += w * row over the n floats of an opaque row (premultiplying changes nothing there);
// written plainly so the compiler vectorises it.
void accumulate_plain_base(float* __restrict acc, const uint8_t* __restrict row, float w, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] += w * static_cast<float>(row[i]);
}

#if defined(__x86_64__)
// The same loop eight floats at a time where the processor has AVX2. The multiply and the add
// stay separate operations (no fused multiply-add), so every sum is the one the plain loop makes.
__attribute__((target("avx2"))) void accumulate_plain_avx2(float* __restrict acc, const uint8_t* __restrict row,
                                                           float w, size_t n) {
  const __m256 wv = _mm256_set1_ps(w);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + i));
    const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(acc + i), _mm256_mul_ps(wv, v)));
  }
  for (; i < n; ++i) acc[i] += w * static_cast<float>(row[i]);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

void accumulate_plain(float* __restrict acc, const uint8_t* __restrict row, float w, size_t n) {
#if defined(__x86_64__)
  if (kHaveAvx2) return accumulate_plain_avx2(acc, row, w, n);
#endif
  accumulate_plain_base(acc, row, w, n);
}

// acc += w * premultiplied(row) over `pixels` pixels.
void accumulate_premultiplied(float* __restrict acc, const uint8_t* __restrict row, float w, uint32_t pixels) {
#if defined(__SSE2__)
  const __m128 wv = _mm_setr_ps(w * kInv255, w * kInv255, w * kInv255, w);
  const __m128 rgb = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  const __m128 one_in_alpha = _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f);
  const __m128i zero = _mm_setzero_si128();
  // (a, a, a, 1) * (w / 255, w / 255, w / 255, w): the factor of each channel of a pixel.
  auto add = [&](float* a, __m128 v) {
    const __m128 alpha = _mm_or_ps(_mm_and_ps(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)), rgb), one_in_alpha);
    _mm_storeu_ps(a, _mm_add_ps(_mm_loadu_ps(a), _mm_mul_ps(v, _mm_mul_ps(alpha, wv))));
  };
  uint32_t p = 0;
  for (; p + 4 <= pixels; p += 4) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + size_t{p} * 4));
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
    float* a = acc + size_t{p} * 4;
    add(a, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
    add(a + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
    add(a + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
    add(a + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
  }
  for (; p < pixels; ++p) {
    int packed;
    std::memcpy(&packed, row + size_t{p} * 4, 4);
    add(acc + size_t{p} * 4,
        _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(packed), zero), zero)));
  }
#else
  for (uint32_t p = 0; p < pixels; ++p) {
    const uint8_t* s = row + size_t{p} * 4;
    const float wa = static_cast<float>(s[3]) * (w * kInv255);
    for (int c = 0; c < 3; ++c) acc[size_t{p} * 4 + c] += static_cast<float>(s[c]) * wa;
    acc[size_t{p} * 4 + 3] += static_cast<float>(s[3]) * w;
  }
#endif
}

void accumulate_row(float* acc, const uint8_t* row, RowAlpha kind, float w, uint32_t pixels) {
  switch (kind) {
    case RowAlpha::Transparent:
      return;
    case RowAlpha::Opaque:
      accumulate_plain(acc, row, w, size_t{pixels} * 4);
      return;
    default:
      accumulate_premultiplied(acc, row, w, pixels);
  }
}

inline uint8_t to_byte(float v) {
  // Round half away from zero, clamped to 0..255 (values are never negative after the clamp).
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

// The colour of one accumulated pixel divided by its alpha, clamped, rounded and packed.
#if defined(__SSE2__)
inline void store_pixel(__m128 acc, uint8_t* out) {
  const __m128 rgb = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  const __m128 zero = _mm_setzero_ps();
  const __m128 full = _mm_set1_ps(255.0f);
  // Colour x 255 / alpha where alpha is positive, transparent black elsewhere; alpha as is.
  const __m128 alpha = _mm_shuffle_ps(acc, acc, _MM_SHUFFLE(3, 3, 3, 3));
  const __m128 visible = _mm_cmpgt_ps(alpha, zero);
  const __m128 colour = _mm_and_ps(_mm_mul_ps(acc, _mm_div_ps(full, alpha)), visible);
  acc = _mm_or_ps(_mm_and_ps(colour, rgb), _mm_andnot_ps(rgb, acc));
  // Clamp to 0..255 (a NaN becomes 0), round half away from zero, then pack.
  acc = _mm_min_ps(_mm_max_ps(acc, zero), full);
  acc = _mm_add_ps(acc, _mm_set1_ps(0.5f));
  __m128i v = _mm_cvttps_epi32(acc);
  v = _mm_packs_epi32(v, v);
  v = _mm_packus_epi16(v, v);
  const int packed = _mm_cvtsi128_si32(v);
  std::memcpy(out, &packed, 4);
}
#endif

// Floats past the end of a float row that the horizontal pass may read with a zero weight: four
// output pixels are summed side by side up to the most taps among them, so one with fewer taps
// reads on into its zero weights (each sum keeps its own taps in their order, and adding zero
// leaves it as it was).
size_t line_slack(const AxisWeights& hw) { return size_t{hw.max_taps} * 4 + 4; }

// One output row from the float row: the horizontal pass, then the colour divided by alpha. The
// row must be followed by line_slack(hw) finite floats.
void horizontal_pass(const float* __restrict line, uint8_t* __restrict out, const AxisWeights& hw, uint32_t width) {
  uint32_t ox = 0;
#if defined(__SSE2__)
  // Four pixels at a time, so their sums run side by side instead of waiting on each other.
  for (; ox + 4 <= width; ox += 4) {
    const uint32_t taps =
        std::max(std::max(hw.count[ox], hw.count[ox + 1]), std::max(hw.count[ox + 2], hw.count[ox + 3]));
    const float* w0 = hw.of(ox);
    const float* w1 = w0 + hw.max_taps;
    const float* w2 = w1 + hw.max_taps;
    const float* w3 = w2 + hw.max_taps;
    const float* s0 = line + size_t{hw.start[ox]} * 4;
    const float* s1 = line + size_t{hw.start[ox + 1]} * 4;
    const float* s2 = line + size_t{hw.start[ox + 2]} * 4;
    const float* s3 = line + size_t{hw.start[ox + 3]} * 4;
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
    for (uint32_t t = 0; t < taps; ++t) {
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(w0[t]), _mm_loadu_ps(s0 + size_t{t} * 4)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_set1_ps(w1[t]), _mm_loadu_ps(s1 + size_t{t} * 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_set1_ps(w2[t]), _mm_loadu_ps(s2 + size_t{t} * 4)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_set1_ps(w3[t]), _mm_loadu_ps(s3 + size_t{t} * 4)));
    }
    store_pixel(a0, out + size_t{ox} * 4);
    store_pixel(a1, out + size_t{ox} * 4 + 4);
    store_pixel(a2, out + size_t{ox} * 4 + 8);
    store_pixel(a3, out + size_t{ox} * 4 + 12);
  }
#endif
  for (; ox < width; ++ox) {
    const float* w = hw.of(ox);
    const float* src = line + size_t{hw.start[ox]} * 4;
    const uint32_t taps = hw.count[ox];
#if defined(__SSE2__)
    __m128 acc = _mm_setzero_ps();
    for (uint32_t t = 0; t < taps; ++t) {
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[t]), _mm_loadu_ps(src + size_t{t} * 4)));
    }
    store_pixel(acc, out + size_t{ox} * 4);
#else
    float a[4] = {0, 0, 0, 0};
    for (uint32_t t = 0; t < taps; ++t) {
      for (int c = 0; c < 4; ++c) a[c] += w[t] * src[size_t{t} * 4 + c];
    }
    const float scale = a[3] > 0.0f ? 255.0f / a[3] : 0.0f;
    for (int c = 0; c < 3; ++c) out[size_t{ox} * 4 + c] = to_byte(a[c] * scale);
    out[size_t{ox} * 4 + 3] = to_byte(a[3]);
#endif
  }
}

// One source row of a vertical pass.
struct Tap {
  const uint8_t* row;
  float w;
};

#if defined(__x86_64__)
// How far ahead in each row the vertical pass asks for the bytes it reads next: the taps are many
// rows read side by side, more than the processor follows on its own.
constexpr size_t kVerticalAhead = 512;

__attribute__((target("avx2"))) inline __m256 bytes8(const uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// line = the sum over the taps, in order, of w x row, for rows that are all opaque: the sums of 32
// floats at a time stay in registers across the taps (instead of going through memory once per
// tap), made with the same operations in the same order as accumulate_plain's.
__attribute__((target("avx2"))) void vertical_plain_avx2(float* __restrict line, const Tap* taps, uint32_t count,
                                                         size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    __m256 a4 = _mm256_setzero_ps(), a5 = _mm256_setzero_ps(), a6 = _mm256_setzero_ps(), a7 = _mm256_setzero_ps();
    for (uint32_t t = 0; t < count; ++t) {
      const __m256 wv = _mm256_set1_ps(taps[t].w);
      const uint8_t* r = taps[t].row + i;
      _mm_prefetch(reinterpret_cast<const char*>(r + kVerticalAhead), _MM_HINT_T0);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(wv, bytes8(r)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(wv, bytes8(r + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(wv, bytes8(r + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(wv, bytes8(r + 24)));
      a4 = _mm256_add_ps(a4, _mm256_mul_ps(wv, bytes8(r + 32)));
      a5 = _mm256_add_ps(a5, _mm256_mul_ps(wv, bytes8(r + 40)));
      a6 = _mm256_add_ps(a6, _mm256_mul_ps(wv, bytes8(r + 48)));
      a7 = _mm256_add_ps(a7, _mm256_mul_ps(wv, bytes8(r + 56)));
    }
    _mm256_storeu_ps(line + i, a0);
    _mm256_storeu_ps(line + i + 8, a1);
    _mm256_storeu_ps(line + i + 16, a2);
    _mm256_storeu_ps(line + i + 24, a3);
    _mm256_storeu_ps(line + i + 32, a4);
    _mm256_storeu_ps(line + i + 40, a5);
    _mm256_storeu_ps(line + i + 48, a6);
    _mm256_storeu_ps(line + i + 56, a7);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 a = _mm256_setzero_ps();
    for (uint32_t t = 0; t < count; ++t)
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(taps[t].w), bytes8(taps[t].row + i)));
    _mm256_storeu_ps(line + i, a);
  }
  for (; i < n; ++i) {
    float a = 0.0f;
    for (uint32_t t = 0; t < count; ++t) a += taps[t].w * static_cast<float>(taps[t].row[i]);
    line[i] = a;
  }
}
#endif

#if defined(__x86_64__)
// A source row of the vertical passes of two neighbouring output rows, with its weight in each
// (where it is one of that row's taps).
struct PairTap {
  const uint8_t* row;
  float w0, w1;
  bool in0, in1;
};

// vertical_plain_avx2 for two output rows at once: each source row is loaded and converted once
// for both, and each row's sums are still made with its own taps in their order.
__attribute__((target("avx2"))) void vertical_pair_avx2(float* __restrict line0, float* __restrict line1,
                                                        const PairTap* taps, uint32_t count, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps(), b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
    for (uint32_t t = 0; t < count; ++t) {
      const PairTap& p = taps[t];
      const uint8_t* r = p.row + i;
      _mm_prefetch(reinterpret_cast<const char*>(r + kVerticalAhead), _MM_HINT_T0);
      const __m256 v0 = bytes8(r), v1 = bytes8(r + 8), v2 = bytes8(r + 16), v3 = bytes8(r + 24);
      if (p.in0) {
        const __m256 w = _mm256_set1_ps(p.w0);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, v0));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, v1));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(w, v2));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(w, v3));
      }
      if (p.in1) {
        const __m256 w = _mm256_set1_ps(p.w1);
        b0 = _mm256_add_ps(b0, _mm256_mul_ps(w, v0));
        b1 = _mm256_add_ps(b1, _mm256_mul_ps(w, v1));
        b2 = _mm256_add_ps(b2, _mm256_mul_ps(w, v2));
        b3 = _mm256_add_ps(b3, _mm256_mul_ps(w, v3));
      }
    }
    _mm256_storeu_ps(line0 + i, a0);
    _mm256_storeu_ps(line0 + i + 8, a1);
    _mm256_storeu_ps(line0 + i + 16, a2);
    _mm256_storeu_ps(line0 + i + 24, a3);
    _mm256_storeu_ps(line1 + i, b0);
    _mm256_storeu_ps(line1 + i + 8, b1);
    _mm256_storeu_ps(line1 + i + 16, b2);
    _mm256_storeu_ps(line1 + i + 24, b3);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    for (uint32_t t = 0; t < count; ++t) {
      const __m256 v = bytes8(taps[t].row + i);
      if (taps[t].in0) a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(taps[t].w0), v));
      if (taps[t].in1) b = _mm256_add_ps(b, _mm256_mul_ps(_mm256_set1_ps(taps[t].w1), v));
    }
    _mm256_storeu_ps(line0 + i, a);
    _mm256_storeu_ps(line1 + i, b);
  }
  for (; i < n; ++i) {
    float a = 0.0f, b = 0.0f;
    for (uint32_t t = 0; t < count; ++t) {
      const float v = static_cast<float>(taps[t].row[i]);
      if (taps[t].in0) a += taps[t].w0 * v;
      if (taps[t].in1) b += taps[t].w1 * v;
    }
    line0[i] = a;
    line1[i] = b;
  }
}
#endif

// The vertical passes of output rows oy and oy + 1 together, when every source row they read is
// opaque or transparent; false (nothing done) otherwise.
template <class RowOf>
bool vertical_pair(const AxisWeights& vw, RowOf& row_of, uint32_t oy, float* line0, float* line1, size_t n) {
#if defined(__x86_64__)
  if (!kHaveAvx2) return false;
  const uint32_t f0 = vw.start[oy], e0 = f0 + vw.count[oy], f1 = vw.start[oy + 1], e1 = f1 + vw.count[oy + 1];
  const uint32_t lo = std::min(f0, f1), hi = std::max(e0, e1);
  constexpr uint32_t kMost = 128;
  if (hi - lo > kMost) return false;
  PairTap taps[kMost];
  uint32_t count = 0;
  for (uint32_t r = lo; r < hi; ++r) {
    const bool in0 = r >= f0 && r < e0, in1 = r >= f1 && r < e1;
    if (!in0 && !in1) continue;
    const auto [row, kind] = row_of(r);
    if (kind == RowAlpha::Mixed) return false;
    if (kind != RowAlpha::Opaque) continue;
    taps[count++] = PairTap{row, in0 ? vw.of(oy)[r - f0] : 0.0f, in1 ? vw.of(oy + 1)[r - f1] : 0.0f, in0, in1};
  }
  vertical_pair_avx2(line0, line1, taps, count, n);
  return true;
#else
  (void)vw, (void)row_of, (void)oy, (void)line0, (void)line1, (void)n;
  return false;
#endif
}

// The floats of a row the vertical pass sums in one go when not every row is opaque: few enough
// that they stay in the first-level cache across the taps.
constexpr size_t kVerticalBlock = 2048;

// The vertical pass of one output row reads its taps through `row_of` (a row and its alpha
// kind), then the horizontal pass turns the float row into bytes. `line` is a float row followed
// by line_slack(hw) zeros.
template <class RowOf>
void separable_row(uint32_t source_width, const AxisWeights& hw, const AxisWeights& vw, RowOf&& row_of, RgbaImage& out,
                   float* line, uint32_t oy) {
  const float* w = vw.of(oy);
  const uint32_t first = vw.start[oy];
  const uint32_t taps = vw.count[oy];
  const size_t n = size_t{source_width} * 4;
  // Rows whose alpha is unknown (none here), transparent (they add nothing), opaque or mixed.
  Tap opaque[64];
  uint32_t opaque_count = 0;
  bool mixed = taps > 64;
  for (uint32_t t = 0; t < taps && !mixed; ++t) {
    const auto [row, kind] = row_of(first + t);
    if (kind == RowAlpha::Mixed) mixed = true;
    if (kind == RowAlpha::Opaque) opaque[opaque_count++] = Tap{row, w[t]};
  }
#if defined(__x86_64__)
  if (!mixed && kHaveAvx2) {
    vertical_plain_avx2(line, opaque, opaque_count, n);
    horizontal_pass(line, out.row(oy), hw, out.width);
    return;
  }
#endif
  for (size_t x0 = 0; x0 < n; x0 += kVerticalBlock) {
    const size_t len = std::min(kVerticalBlock, n - x0);
    float* acc = line + x0;
    std::fill(acc, acc + len, 0.0f);
    for (uint32_t t = 0; t < taps; ++t) {
      const auto [row, kind] = row_of(first + t);
      accumulate_row(acc, row + x0, kind, w[t], static_cast<uint32_t>(len / 4));
    }
  }
  horizontal_pass(line, out.row(oy), hw, out.width);
}

// Output rows [first, end), two at a time where their vertical passes can be made together, with
// two float rows of the task's own (each followed by zeros for the horizontal pass; nothing else
// in them needs clearing, as every vertical pass writes its whole row).
template <class RowOf>
void separable_rows(uint32_t source_width, const AxisWeights& hw, const AxisWeights& vw, RowOf&& row_of, RgbaImage& out,
                    uint32_t first, uint32_t end) {
  const size_t n = size_t{source_width} * 4;
  const size_t span = n + line_slack(hw);
  const std::unique_ptr<float[]> lines = std::make_unique_for_overwrite<float[]>(2 * span);
  float* const line0 = lines.get();
  float* const line1 = lines.get() + span;
  std::fill(line0 + n, line0 + span, 0.0f);
  std::fill(line1 + n, line1 + span, 0.0f);
  uint32_t oy = first;
  for (; oy + 1 < end; oy += 2) {
    if (vertical_pair(vw, row_of, oy, line0, line1, n)) {
      horizontal_pass(line0, out.row(oy), hw, out.width);
      horizontal_pass(line1, out.row(oy + 1), hw, out.width);
    } else {
      separable_row(source_width, hw, vw, row_of, out, line0, oy);
      separable_row(source_width, hw, vw, row_of, out, line0, oy + 1);
    }
  }
  if (oy < end) separable_row(source_width, hw, vw, row_of, out, line0, oy);
}

// Output rows are computed independently, so they are spread over the cores in blocks; each
// row's arithmetic is the same whichever thread runs it.
constexpr uint32_t kRowsPerTask = 4;

RgbaImage separable(const RgbaImage& source, uint32_t width, uint32_t height, const AxisWeights& hw,
                    const AxisWeights& vw) {
  RgbaImage out(width, height);
  std::vector<RowAlpha> kinds(source.height);
  const uint32_t row_tasks = (source.height + 63) / 64;
  parallel_for(row_tasks, [&](size_t t) {
    const uint32_t end = std::min<uint32_t>(source.height, static_cast<uint32_t>(t + 1) * 64);
    for (uint32_t r = static_cast<uint32_t>(t) * 64; r < end; ++r) kinds[r] = classify_row(source.row(r), source.width);
  });
  auto row_of = [&](uint32_t r) { return std::pair{source.row(r), kinds[r]}; };
  parallel_for((height + kRowsPerTask - 1) / kRowsPerTask, [&](size_t t) {
    const uint32_t first = static_cast<uint32_t>(t) * kRowsPerTask;
    const uint32_t end = std::min(height, first + kRowsPerTask);
    separable_rows(source.width, hw, vw, row_of, out, first, end);
  });
  return out;
}

// The source rows [lo, hi) that output rows [first, end) read. Windows move down with the output
// rows, though trimming zero taps can move a window's edge back by a row.
struct RowWindow {
  uint32_t lo, hi;
};
RowWindow batch_window(const AxisWeights& vw, uint32_t first, uint32_t end) {
  RowWindow w{UINT32_MAX, 0};
  for (uint32_t o = first; o < end; ++o) {
    w.lo = std::min(w.lo, vw.start[o]);
    w.hi = std::max(w.hi, vw.start[o] + vw.count[o]);
  }
  return w;
}
uint32_t window_rows(const AxisWeights& vw, uint32_t first, uint32_t end) {
  const RowWindow w = batch_window(vw, first, end);
  return w.hi - w.lo;
}

// Reads the source into a ring of rows and computes the output in batches of rows whose source
// windows are in the ring, on every core; while one batch is computed, one task reads the rows of
// the next, so decoding runs beside the resampling. A batch is as many output rows as fit, two
// batches together, in about 8 MiB of source rows (at least one row); a row is overwritten only
// after every batch that uses it is done.
Result<RgbaImage> separable_streamed(uint32_t source_width, uint32_t source_height, const RowSource& rows,
                                     uint32_t width, uint32_t height, const AxisWeights& hw, const AxisWeights& vw) {
  RgbaImage out(width, height);
  const size_t stride = size_t{source_width} * 4;
  const uint32_t one_row = std::max(vw.max_span, vw.max_taps);
  const uint64_t budget = std::max<uint64_t>(uint64_t{2} * one_row, (uint64_t{8} << 20) / stride);
  uint32_t batch = 32;
  while (batch > 1 && window_rows(vw, 0, std::min(height, 2 * batch)) > budget) batch /= 2;
  uint32_t ring = one_row;
  for (uint32_t oy = 0; oy < height; oy += batch) {
    ring = std::max(ring,
                    window_rows(vw, oy, static_cast<uint32_t>(std::min<uint64_t>(height, uint64_t{oy} + 2 * batch))));
  }
  ring = std::min(ring + 1, source_height);
  // Not cleared: a row is read only once it was written, and clearing megabytes here would hold up
  // the first rows.
  const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(stride * ring);
  std::vector<RowAlpha> kinds(ring, RowAlpha::Unknown);
  uint32_t next = 0;  // the next source row to read
  auto read_until = [&](uint32_t last) -> Status {
    for (; next < last; ++next) {
      uint8_t* slot = buffer.get() + size_t{next % ring} * stride;
      TRY(rows(slot));
      kinds[next % ring] = classify_row(slot, source_width);
    }
    return {};
  };
  auto row_of = [&](uint32_t r) { return std::pair{buffer.get() + size_t{r % ring} * stride, kinds[r % ring]}; };
  TRY(read_until(batch_window(vw, 0, std::min(height, batch)).hi));
  for (uint32_t oy0 = 0; oy0 < height; oy0 += batch) {
    const uint32_t oy1 = std::min(height, oy0 + batch);
    const uint32_t oy2 = static_cast<uint32_t>(std::min<uint64_t>(height, uint64_t{oy1} + batch));
    Status read;
    // Task 0 reads the rows of the next batch (rows come in order, one task at a time).
    // Task 0 reads the rows of the next batch (rows come in order, one task at a time); each other
    // task computes a few neighbouring output rows, whose windows mostly overlap, so the source
    // rows it reads are still in its cache for the next.
    const uint32_t tasks = (oy1 - oy0 + kRowsPerTask - 1) / kRowsPerTask;
    parallel_for(1 + tasks, [&](size_t t) {
      if (t == 0) {
        if (oy2 > oy1) read = read_until(batch_window(vw, oy1, oy2).hi);
        return;
      }
      const uint32_t first = oy0 + static_cast<uint32_t>(t - 1) * kRowsPerTask;
      separable_rows(source_width, hw, vw, row_of, out, first, std::min(oy1, first + kRowsPerTask));
    });
    TRY(std::move(read));
  }
  return out;
}

}  // namespace

struct ImageResizer::Weights {
  AxisWeights horizontal, vertical;
};

ImageResizer::ImageResizer(uint32_t source_width, uint32_t source_height, uint32_t width, uint32_t height,
                           ResizeFilter filter)
    : source_width_(source_width), source_height_(source_height), width_(width), height_(height), filter_(filter) {
  if (width == source_width && height == source_height) return;
  weights_ = std::make_unique<const Weights>(
      Weights{filter_weights(source_width, width, filter), filter_weights(source_height, height, filter)});
}

ImageResizer::~ImageResizer() = default;

RgbaImage ImageResizer::operator()(const RgbaImage& source) const {
  if (source.width != source_width_ || source.height != source_height_) {
    return ImageResizer(source.width, source.height, width_, height_, filter_)(source);
  }
  if (!weights_) return source;
  const AxisWeights& hw = weights_->horizontal;
  const AxisWeights& vw = weights_->vertical;
  if (filter_ == ResizeFilter::Nearest) {
    RgbaImage out(width_, height_);
    const uint32_t* src = reinterpret_cast<const uint32_t*>(source.pixels.data());
    uint32_t* dst = reinterpret_cast<uint32_t*>(out.pixels.data());
    for (uint32_t y = 0; y < height_; ++y) {
      const uint32_t* row = src + size_t{vw.start[y]} * source.width;
      for (uint32_t x = 0; x < width_; ++x) dst[size_t{y} * width_ + x] = row[hw.start[x]];
    }
    return out;
  }
  return separable(source, width_, height_, hw, vw);
}

RgbaImage resize_image(const RgbaImage& source, uint32_t width, uint32_t height, ResizeFilter filter) {
  return ImageResizer(source.width, source.height, width, height, filter)(source);
}

Result<RgbaImage> resize_streamed(uint32_t source_width, uint32_t source_height, const RowSource& rows, uint32_t width,
                                  uint32_t height, ResizeFilter filter) {
  if (width == source_width && height == source_height) {
    RgbaImage copy(width, height);
    for (uint32_t y = 0; y < height; ++y) TRY(rows(copy.row(y)));
    return copy;
  }
  return separable_streamed(source_width, source_height, rows, width, height,
                            filter_weights(source_width, width, filter), filter_weights(source_height, height, filter));
}

Result<RgbaImage> area_average_streamed(uint32_t source_width, uint32_t source_height, const RowSource& rows,
                                        uint32_t width, uint32_t height) {
  if (width == source_width && height == source_height)
    return resize_streamed(source_width, source_height, rows, width, height, ResizeFilter::Nearest);
  return separable_streamed(source_width, source_height, rows, width, height, area_weights(source_width, width),
                            area_weights(source_height, height));
}

RgbaImage area_average(const RgbaImage& source, uint32_t width, uint32_t height) {
  if (width == source.width && height == source.height) return source;
  return separable(source, width, height, area_weights(source.width, width), area_weights(source.height, height));
}

}  // namespace tandrel::local
