#include "image/png_write.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/deflate_piece.hpp"
#include "common/parallel.hpp"

namespace tandrel::image {

namespace {

// Rows are filtered with Sub or Up, whichever leaves the smaller sum of magnitudes (libpng's
// adaptive choice among the two), and deflated in independent pieces of about 1 MiB on every
// core, joined into one zlib stream the way pigz joins them: each piece but the last ends on a
// byte boundary with a sync flush, starts from the 32 KiB of filtered data before it as its
// dictionary, and the Adler-32 values are combined.
// The deflater is ISA-L's level 1 where the library is installed: on photographs and sprite
// sheets it writes files 3-5 % smaller than zlib's level 2 at about a sixth of its time. zlib's
// level 2 stands in without it.
constexpr int kZlibLevel = 2;
constexpr size_t kPieceBytes = size_t{1} << 20;   // filtered bytes per piece, about
constexpr size_t kBatchBytes = size_t{64} << 10;  // filtered bytes handed to the deflater at once
constexpr size_t kDictionary = kDeflateWindow;
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Writes the filter byte and the filtered bytes of row `y` to `out` (width x 4 + 1 bytes).
void filter_row(const RgbaImage& image, uint32_t y, uint8_t* __restrict out) {
  const size_t n = size_t{image.width} * 4;
  const uint8_t* __restrict row = image.row(y);
  const uint8_t* __restrict prev = y > 0 ? image.row(y - 1) : nullptr;
  uint8_t* __restrict sub = out + 1;
  uint64_t sub_cost = 0, up_cost = 0;
  auto cost = [](uint8_t v) { return static_cast<uint32_t>(v < 128 ? v : 256 - v); };
  for (size_t i = 0; i < n; ++i) {
    const uint8_t v = static_cast<uint8_t>(row[i] - (i >= 4 ? row[i - 4] : 0));
    sub[i] = v;
    sub_cost += cost(v);
  }
  for (size_t i = 0; i < n; ++i) up_cost += cost(static_cast<uint8_t>(row[i] - (prev ? prev[i] : 0)));
  if (up_cost < sub_cost) {
    out[0] = 2;
    for (size_t i = 0; i < n; ++i) sub[i] = static_cast<uint8_t>(row[i] - (prev ? prev[i] : 0));
  } else {
    out[0] = 1;
  }
}

struct DeflatedPiece {
  std::vector<uint8_t> bytes;
  uLong adler = 1;
  size_t raw = 0;
  bool ok = true;
};

// Deflates rows [first, end), filtering a batch of rows at a time so a piece holds little more
// than its output; with rows before it, the window is primed with their filtered tail.
template <class Piece>
bool deflate_rows(Piece& piece, const RgbaImage& image, uint32_t first, uint32_t end, bool last, DeflatedPiece& out) {
  const size_t row_size = size_t{image.width} * 4 + 1;
  const uint32_t lead =
      first == 0 ? 0 : std::min<uint32_t>(first, static_cast<uint32_t>((kDictionary + row_size - 1) / row_size));
  const uint32_t batch = static_cast<uint32_t>(std::max<size_t>(1, kBatchBytes / row_size));
  std::vector<uint8_t> filtered(row_size * std::max(lead, batch));
  if (lead > 0) {
    for (uint32_t y = first - lead; y < first; ++y)
      filter_row(image, y, filtered.data() + row_size * (y - first + lead));
    const size_t dict = std::min(kDictionary, row_size * lead);
    if (!piece.dictionary(filtered.data() + row_size * lead - dict, dict)) return false;
  }
  for (uint32_t y = first; y < end; y += batch) {
    const uint32_t rows = std::min(batch, end - y);
    for (uint32_t k = 0; k < rows; ++k) filter_row(image, y + k, filtered.data() + row_size * k);
    out.adler = adler32_z(out.adler, filtered.data(), row_size * rows);
    if (!piece.add(filtered.data(), row_size * rows)) return false;
  }
  return piece.end(last);
}

void deflate_piece(const RgbaImage& image, uint32_t first, uint32_t end, bool last, DeflatedPiece& out) {
  PieceOutput output;
  out.raw = (size_t{image.width} * 4 + 1) * (end - first);
  output.bytes.resize(out.raw / 3 + 4096);
  if (const Isal* lib = isal(); lib != nullptr && lib->deflate != nullptr) {
    IsalPiece piece(*lib, output);
    out.ok = deflate_rows(piece, image, first, end, last, out);
  } else {
    ZlibPiece piece(output, kZlibLevel, Z_FILTERED);
    out.ok = deflate_rows(piece, image, first, end, last, out);
  }
  output.bytes.resize(output.used);
  output.bytes.shrink_to_fit();
  out.bytes = std::move(output.bytes);
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void put_chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n) {
  put32(out, static_cast<uint32_t>(n));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + n);
  put32(out, static_cast<uint32_t>(crc32_z(0, out.data() + start, n + 4)));
}

}  // namespace

Result<std::vector<uint8_t>> encode_png_fast(const RgbaImage& image, PngColourSpace colour_space) {
  if (image.width == 0 || image.height == 0 || image.width > 0x7fffffffu || image.height > 0x7fffffffu) {
    return Error("PNG encoding failed: Invalid IHDR data");
  }
  const size_t row_size = size_t{image.width} * 4 + 1;
  const uint32_t rows_per_piece = static_cast<uint32_t>(std::max<size_t>(1, kPieceBytes / row_size));
  const uint32_t count = (image.height + rows_per_piece - 1) / rows_per_piece;
  std::vector<DeflatedPiece> pieces(count);
  parallel_for(count, [&](size_t i) {
    const uint32_t first = static_cast<uint32_t>(i) * rows_per_piece;
    const uint32_t end = std::min(image.height, first + rows_per_piece);
    deflate_piece(image, first, end, i + 1 == count, pieces[i]);
  });

  std::vector<uint8_t> out(kSignature, kSignature + 8);
  size_t total = 8 + 25 + 13 + 12 + 6 + 12 * size_t{count};
  for (const DeflatedPiece& p : pieces) {
    if (!p.ok) return Error("PNG encoding failed: deflate failed");
    total += p.bytes.size();
  }
  out.reserve(total);
  uint8_t ihdr[13] = {};
  for (int s = 0; s < 4; ++s) ihdr[s] = static_cast<uint8_t>(image.width >> (24 - 8 * s));
  for (int s = 0; s < 4; ++s) ihdr[4 + s] = static_cast<uint8_t>(image.height >> (24 - 8 * s));
  ihdr[8] = 8;
  ihdr[9] = 6;
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  if (colour_space == PngColourSpace::Srgb) {
    const uint8_t perceptual = 0;
    put_chunk(out, "sRGB", &perceptual, 1);
  }
  // One IDAT per piece: the first opens the zlib stream (a 32 KiB window, the fast-compression
  // level marked), the last closes it with the combined Adler-32. Each piece is freed once copied.
  uLong adler = 1;
  for (size_t i = 0; i < count; ++i) {
    DeflatedPiece& p = pieces[i];
    adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.raw));
    if (i == 0) p.bytes.insert(p.bytes.begin(), {0x78, 0x5E});
    if (i + 1 == count) {
      for (int s = 24; s >= 0; s -= 8) p.bytes.push_back(static_cast<uint8_t>(adler >> s));
    }
    put_chunk(out, "IDAT", p.bytes.data(), p.bytes.size());
    p.bytes = {};
  }
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace tandrel::image
