// One piece of a raw Deflate (RFC 1951) stream, compressed apart from the pieces around it so that
// pieces can be compressed side by side on every core and joined the way pigz joins them: a piece
// starts from the (up to) 32 KiB of input before it as its dictionary and ends on a byte boundary
// with a sync flush, or, as the last piece, with the final block. Any inflater then reads the
// joined pieces as one stream. ISA-L's level 1 is the fast compressor where it is installed; zlib
// at a level of the caller's choice stands in without it.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/isal_loader.hpp"

namespace tandrel {

// Deflate's window: the most a piece's dictionary can use.
inline constexpr size_t kDeflateWindow = size_t{32} << 10;

// The output of one piece, grown as the deflater asks for room.
struct PieceOutput {
  std::vector<uint8_t> bytes;
  size_t used = 0;
  uint8_t* room() { return bytes.data() + used; }
  size_t room_size() const { return bytes.size() - used; }
  void grow() { bytes.resize(bytes.size() + bytes.size() / 2 + 4096); }
};

// Each compressor: `dictionary` primes the window, `add` takes input, `end` closes the piece with a
// sync flush or, for the last piece, the final block. A false return means the compressor failed.
class ZlibPiece {
 public:
  ZlibPiece(PieceOutput& out, int level, int strategy);
  ~ZlibPiece();
  ZlibPiece(const ZlibPiece&) = delete;
  ZlibPiece& operator=(const ZlibPiece&) = delete;

  bool dictionary(const uint8_t* data, size_t n);
  bool add(const uint8_t* data, size_t n);
  bool end(bool last);

 private:
  bool run(int flush);
  PieceOutput& out_;
  z_stream z_{};
  bool ok_ = false;
};

class IsalPiece {
 public:
  IsalPiece(const Isal& isal, PieceOutput& out);
  IsalPiece(const IsalPiece&) = delete;
  IsalPiece& operator=(const IsalPiece&) = delete;

  bool dictionary(const uint8_t* data, size_t n);
  bool add(const uint8_t* data, size_t n);
  bool end(bool last);

 private:
  template <class Done>
  bool run(Done done);
  const Isal& isal_;
  PieceOutput& out_;
  std::vector<uint8_t> level_buffer_;
  isal_zstream z_{};
};

}  // namespace tandrel
