#include "image/png_write.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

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

// Writes the filter byte and the filtered bytes of a row of `n` bytes to `out` (n + 1 bytes);
// `prev` is the row above, null for the first row.
void filter_row(const uint8_t* __restrict row, const uint8_t* __restrict prev, size_t n, uint8_t* __restrict out) {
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
  PieceOutput output;  // the deflated bytes are output.bytes[0, output.used)
  uLong adler = 1;
  size_t raw = 0;
  bool ok = true;
};

// Rows of `width` pixels found by number: `row_of(y)` for every row the piece reads.
template <class RowOf>
struct RowsOf {
  const RowOf& row_of;
  uint32_t width;
  void filter(uint32_t y, uint8_t* out) const {
    filter_row(row_of(y), y > 0 ? row_of(y - 1) : nullptr, size_t{width} * 4, out);
  }
};

// The rows before a piece whose filtered bytes prime its window (they need the row above them
// too).
uint32_t lead_rows(size_t row_size) { return static_cast<uint32_t>((kDictionary + row_size - 1) / row_size); }

// Deflates the rows [first, end) of one piece, filtering a batch of rows at a time so a piece
// holds little more than its output; with rows before it, the window is primed with their
// filtered tail. It goes as far as the rows at hand allow: handed every row at once it makes the
// whole piece, handed rows as they come it makes the same calls to the deflater, so the bytes
// are the same either way.
class PieceEncoder {
 public:
  PieceEncoder(uint32_t width, uint32_t first, uint32_t end, bool last, DeflatedPiece& out)
      : width_(width), first_(first), end_(end), last_(last), next_(first), out_(out) {
    const size_t row_size = size_t{width} * 4 + 1;
    lead_ = first == 0 ? 0 : std::min<uint32_t>(first, lead_rows(row_size));
    batch_ = static_cast<uint32_t>(std::max<size_t>(1, kBatchBytes / row_size));
    filtered_.resize(row_size * std::max(lead_, batch_));
    out.raw = row_size * (end - first);
    out.ok = true;
    out.adler = 1;
    out.output.used = 0;
    out.output.bytes.resize(out.raw / 3 + 4096);
    if (const Isal* lib = isal(); lib != nullptr && lib->deflate != nullptr) {
      isal_.emplace(*lib, out.output);
    } else {
      zlib_.emplace(out.output, kZlibLevel, Z_FILTERED);
    }
  }

  bool done() const { return done_; }

  // Rows below `available` can be read through `rows`.
  template <class Rows>
  void advance(const Rows& rows, uint32_t available) {
    if (done_) return;
    const size_t row_size = size_t{width_} * 4 + 1;
    if (!primed_) {
      if (available < first_) return;
      primed_ = true;
      if (lead_ > 0) {
        for (uint32_t y = first_ - lead_; y < first_; ++y) {
          rows.filter(y, filtered_.data() + row_size * (y - first_ + lead_));
        }
        const size_t dict = std::min(kDictionary, row_size * lead_);
        if (!step([&](auto& piece) { return piece.dictionary(filtered_.data() + row_size * lead_ - dict, dict); })) {
          return;
        }
      }
    }
    while (next_ < end_) {
      const uint32_t n = std::min(batch_, end_ - next_);
      if (next_ + n > available) return;
      for (uint32_t k = 0; k < n; ++k) rows.filter(next_ + k, filtered_.data() + row_size * k);
      out_.adler = adler32_z(out_.adler, filtered_.data(), row_size * n);
      if (!step([&](auto& piece) { return piece.add(filtered_.data(), row_size * n); })) return;
      next_ += n;
    }
    step([&](auto& piece) { return piece.end(last_); });
    done_ = true;
  }

 private:
  // One call to the deflater; a failure ends the piece.
  template <class Call>
  bool step(Call&& call) {
    const bool ok = isal_ ? call(*isal_) : call(*zlib_);
    if (!ok) {
      out_.ok = false;
      done_ = true;
    }
    return ok;
  }

  const uint32_t width_, first_, end_;
  const bool last_;
  uint32_t lead_ = 0, batch_ = 1, next_;
  bool primed_ = false, done_ = false;
  std::vector<uint8_t> filtered_;
  DeflatedPiece& out_;
  std::optional<IsalPiece> isal_;
  std::optional<ZlibPiece> zlib_;
};

template <class Rows>
void deflate_piece(const Rows& rows, uint32_t first, uint32_t end, bool last, DeflatedPiece& out) {
  PieceEncoder(rows.width, first, end, last, out).advance(rows, end);
}

void put32(uint8_t* out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  put32(b, v);
  out.insert(out.end(), b, b + 4);
}

void put_chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n) {
  put32(out, static_cast<uint32_t>(n));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + n);
  put32(out, static_cast<uint32_t>(crc32_z(0, out.data() + start, n + 4)));
}

// The signature, IHDR and (when marked) sRGB.
std::vector<uint8_t> png_head(uint32_t width, uint32_t height, PngColourSpace colour_space) {
  std::vector<uint8_t> out(kSignature, kSignature + 8);
  uint8_t ihdr[13] = {};
  put32(ihdr, width);
  put32(ihdr + 4, height);
  ihdr[8] = 8;
  ihdr[9] = 6;
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);
  if (colour_space == PngColourSpace::Srgb) {
    const uint8_t perceptual = 0;
    put_chunk(out, "sRGB", &perceptual, 1);
  }
  return out;
}

Status check_size(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) {
    return Error("PNG encoding failed: Invalid IHDR data");
  }
  return {};
}

// One IDAT per piece: the first opens the zlib stream (a 32 KiB window, the fast-compression
// level marked), the last closes it with the combined Adler-32. Hands the chunk to `out` as its
// length and type, the bytes (in up to three parts) and its CRC.
template <class Out>
void piece_chunk(const DeflatedPiece& p, bool first, bool last, uLong& adler, Out&& out) {
  static constexpr uint8_t kZlibHeader[2] = {0x78, 0x5E};
  adler = adler32_combine(adler, p.adler, static_cast<z_off_t>(p.raw));
  uint8_t trailer[4];
  put32(trailer, static_cast<uint32_t>(adler));
  const size_t n = (first ? 2 : 0) + p.output.used + (last ? 4 : 0);
  uint8_t head[8];
  put32(head, static_cast<uint32_t>(n));
  std::memcpy(head + 4, "IDAT", 4);
  uLong crc = crc32_z(0, head + 4, 4);
  out(head, 8);
  if (first) {
    crc = crc32_z(crc, kZlibHeader, 2);
    out(kZlibHeader, 2);
  }
  crc = crc32_z(crc, p.output.bytes.data(), p.output.used);
  out(p.output.bytes.data(), p.output.used);
  if (last) {
    crc = crc32_z(crc, trailer, 4);
    out(trailer, 4);
  }
  uint8_t end[4];
  put32(end, static_cast<uint32_t>(crc));
  out(end, 4);
}

constexpr uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// Rows per piece: about kPieceBytes of filtered bytes.
uint32_t piece_rows(uint32_t width) {
  return static_cast<uint32_t>(std::max<size_t>(1, kPieceBytes / (size_t{width} * 4 + 1)));
}

// Pieces deflated side by side while the rows of the next ones are read: a few, so that the rows
// held stay a few megabytes, however large the image.
constexpr uint32_t kStreamPieces = 4;

// The file from its deflated pieces, each freed once copied.
Result<std::vector<uint8_t>> join_pieces(uint32_t width, uint32_t height, PngColourSpace colour_space,
                                         std::vector<DeflatedPiece>& pieces) {
  const size_t count = pieces.size();
  std::vector<uint8_t> out = png_head(width, height, colour_space);
  size_t total = out.size() + 12 + 6 + 12 * count;
  for (const DeflatedPiece& p : pieces) {
    if (!p.ok) return Error("PNG encoding failed: deflate failed");
    total += p.output.used;
  }
  out.reserve(total);
  uLong adler = 1;
  for (size_t i = 0; i < count; ++i) {
    piece_chunk(pieces[i], i == 0, i + 1 == count, adler,
                [&](const uint8_t* data, size_t n) { out.insert(out.end(), data, data + n); });
    pieces[i].output.bytes = {};
  }
  out.insert(out.end(), kIend, kIend + sizeof kIend);
  return out;
}

void trim_output(DeflatedPiece& p) {
  p.output.bytes.resize(p.output.used);
  p.output.bytes.shrink_to_fit();
}

}  // namespace

Result<std::vector<uint8_t>> encode_png_fast(const RgbaImage& image, PngColourSpace colour_space) {
  TRY(check_size(image.width, image.height));
  const uint32_t rows_per_piece = piece_rows(image.width);
  const uint32_t count = (image.height + rows_per_piece - 1) / rows_per_piece;
  std::vector<DeflatedPiece> pieces(count);
  const auto row_of = [&](uint32_t y) { return image.row(y); };
  const RowsOf<decltype(row_of)> rows{row_of, image.width};
  parallel_for(count, [&](size_t i) {
    const uint32_t first = static_cast<uint32_t>(i) * rows_per_piece;
    const uint32_t end = std::min(image.height, first + rows_per_piece);
    DeflatedPiece& p = pieces[i];
    deflate_piece(rows, first, end, i + 1 == count, p);
    trim_output(p);
  });
  return join_pieces(image.width, image.height, colour_space, pieces);
}

// The piece being made and the rows it reads.
struct PngRowEncoder::State {
  State(uint32_t w, uint32_t h, PngColourSpace c, const uint8_t* r, size_t s)
      : width(w), height(h), colour_space(c), rows(r), stride(s) {}
  const uint32_t width, height;
  const PngColourSpace colour_space;
  const uint8_t* const rows;
  const size_t stride;
  Status size;
  uint32_t rows_per_piece = 1;
  std::vector<DeflatedPiece> pieces;
  size_t current = 0;  // the piece being made
  std::optional<PieceEncoder> encoder;

  const uint8_t* row(uint32_t y) const { return rows + y * stride; }
  void start_piece() {
    const uint32_t first = static_cast<uint32_t>(current) * rows_per_piece;
    encoder.emplace(width, first, std::min(height, first + rows_per_piece), current + 1 == pieces.size(),
                    pieces[current]);
  }
};

PngRowEncoder::PngRowEncoder(uint32_t width, uint32_t height, PngColourSpace colour_space, const uint8_t* rows,
                             size_t stride)
    : state_(std::make_unique<State>(width, height, colour_space, rows, stride)) {
  State& s = *state_;
  s.size = check_size(width, height);
  if (!s.size) return;
  s.rows_per_piece = piece_rows(width);
  s.pieces.resize((height + s.rows_per_piece - 1) / s.rows_per_piece);
  s.start_piece();
}

PngRowEncoder::~PngRowEncoder() = default;

void PngRowEncoder::advance(uint32_t available) {
  State& s = *state_;
  if (!s.size) return;
  const auto row_of = [&](uint32_t y) { return s.row(y); };
  const RowsOf<decltype(row_of)> rows{row_of, s.width};
  while (s.encoder) {
    s.encoder->advance(rows, std::min(available, s.height));
    if (!s.encoder->done()) return;
    s.encoder.reset();
    trim_output(s.pieces[s.current]);
    if (++s.current < s.pieces.size()) s.start_piece();
  }
}

Result<std::vector<uint8_t>> PngRowEncoder::finish() {
  State& s = *state_;
  TRY(s.size);
  advance(s.height);
  return join_pieces(s.width, s.height, s.colour_space, s.pieces);
}

Status encode_png_fast_streamed(uint32_t width, uint32_t height, PngColourSpace colour_space, const PngRowSource& rows,
                                const PngByteSink& sink) {
  TRY(check_size(width, height));
  const size_t row_bytes = size_t{width} * 4;
  const uint32_t rows_per_piece = piece_rows(width);
  const uint32_t count = (height + rows_per_piece - 1) / rows_per_piece;
  const uint32_t group = std::clamp<uint32_t>(static_cast<uint32_t>(parallel_threads()) - 1, 1, kStreamPieces);
  // While the pieces of one group are deflated, the rows of the next are read: the ring holds two
  // groups and the rows before the first that prime its window.
  const uint64_t group_rows = uint64_t{group} * rows_per_piece;
  const uint32_t ring =
      static_cast<uint32_t>(std::min<uint64_t>(height, 2 * group_rows + lead_rows(row_bytes + 1) + 1));
  std::vector<uint8_t> buffer(size_t{ring} * row_bytes);
  const auto row_of = [&](uint32_t y) -> const uint8_t* { return buffer.data() + size_t{y % ring} * row_bytes; };
  const RowsOf<decltype(row_of)> piece_rows_of{row_of, width};
  uint32_t next = 0;  // the next row to read
  auto read_until = [&](uint64_t end) -> Status {
    for (; next < std::min<uint64_t>(end, height); ++next) TRY(rows(buffer.data() + size_t{next % ring} * row_bytes));
    return {};
  };

  TRY(sink(png_head(width, height, colour_space)));
  TRY(read_until(group_rows));
  std::vector<DeflatedPiece> pieces(group);
  std::vector<uint8_t> chunk;
  uLong adler = 1;
  for (uint32_t p0 = 0; p0 < count; p0 += group) {
    const uint32_t n = std::min(group, count - p0);
    Status read;
    parallel_for(1 + n, [&](size_t t) {
      if (t == 0) {
        read = read_until(uint64_t{p0 + n + group} * rows_per_piece);
        return;
      }
      const uint32_t i = p0 + static_cast<uint32_t>(t) - 1;
      const uint32_t first = i * rows_per_piece;
      deflate_piece(piece_rows_of, first, std::min(height, first + rows_per_piece), i + 1 == count, pieces[t - 1]);
    });
    TRY(std::move(read));
    for (uint32_t k = 0; k < n; ++k) {
      if (!pieces[k].ok) return Error("PNG encoding failed: deflate failed");
      chunk.clear();
      piece_chunk(pieces[k], p0 + k == 0, p0 + k + 1 == count, adler,
                  [&](const uint8_t* data, size_t bytes) { chunk.insert(chunk.end(), data, data + bytes); });
      TRY(sink(chunk));
    }
  }
  return sink(std::span<const uint8_t>(kIend, sizeof kIend));
}

}  // namespace tandrel::image
