/*
 * Compresses one call's input in 1 MiB pieces spread over threads, then passes the results to the
 * sink in stream order on the calling thread. A piece is primed with the 32 KiB before it, taken
 * from the same input or, for the first piece, from the window kept since the previous call.
 * Checksum, window and end flag carry over between calls, so the calls must follow one another in
 * stream order.
 */
#include "common/parallel_deflate.hpp"

#include <zlib.h>

#include <algorithm>

#include "common/deflate_piece.hpp"
#include "common/parallel.hpp"

namespace tandrel {

namespace {

constexpr size_t kPiece = size_t{1} << 20;

struct Piece {
  std::span<const uint8_t> in;
  std::span<const uint8_t> dict;
  bool last = false;
  PieceOutput out;
  uint32_t crc = 0;
  bool ok = false;
};

template <class Compressor>
bool compress(Compressor& c, const Piece& p) {
  if (!p.dict.empty() && !c.dictionary(p.dict.data(), p.dict.size())) return false;
  return c.add(p.in.data(), p.in.size()) && c.end(p.last);
}

void compress_piece(const Isal* isal, Piece& p) {
  p.crc = static_cast<uint32_t>(::crc32_z(0, p.in.data(), p.in.size()));
  p.out.bytes.resize(p.in.size() / 3 + 4096);
  if (isal != nullptr) {
    IsalPiece c(*isal, p.out);
    p.ok = compress(c, p);
  } else {
    ZlibPiece c(p.out, 1, Z_DEFAULT_STRATEGY);
    p.ok = compress(c, p);
  }
}

}  // namespace

ParallelDeflater::ParallelDeflater(Engine engine) : engine_(engine) {}

// Two pieces per thread, kept between 4 and 32: 8 threads ask for 16 MiB, a single one for 4 MiB.
size_t ParallelDeflater::batch_bytes() { return std::clamp<size_t>(parallel_threads() * 2, 4, 32) * kPiece; }

Status ParallelDeflater::write(std::span<const uint8_t> input, bool last, const Sink& sink) {
  if (finished_) return Error("Deflate stream already ended");
  if (input.empty() && !last) return {};
  // Rounds up, so 2.5 MiB makes 3 pieces; an empty last part still makes 1, which carries the end
  // of the stream.
  const size_t count = std::max<size_t>(1, (input.size() + kPiece - 1) / kPiece);
  std::vector<Piece> pieces(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * kPiece;
    pieces[i].in = input.subspan(at, std::min(kPiece, input.size() - at));
    pieces[i].dict = i == 0 ? std::span<const uint8_t>(window_) : input.subspan(at - kDeflateWindow, kDeflateWindow);
    pieces[i].last = last && i + 1 == count;
  }
  const Isal* lib = engine_ == Engine::automatic ? isal() : nullptr;
  if (lib != nullptr && lib->deflate == nullptr) lib = nullptr;
  parallel_for(count, [&](size_t i) { compress_piece(lib, pieces[i]); });
  for (const Piece& p : pieces) {
    if (!p.ok) return Error("Deflate stream failed");
    crc_ = static_cast<uint32_t>(::crc32_combine(crc_, p.crc, static_cast<z_off_t>(p.in.size())));
    TRY(sink({p.out.bytes.data(), p.out.used}));
  }
  total_in_ += input.size();
  finished_ = last;

  // A short input keeps older bytes: with 20 KiB held, 20 KiB more make 40, and the oldest 8 KiB
  // are dropped.
  if (input.size() >= kDeflateWindow) {
    window_.assign(input.end() - kDeflateWindow, input.end());
  } else {
    window_.insert(window_.end(), input.begin(), input.end());
    if (window_.size() > kDeflateWindow) window_.erase(window_.begin(), window_.end() - kDeflateWindow);
  }
  return {};
}

}  // namespace tandrel
