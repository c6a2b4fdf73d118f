/*
 * Feeds one piece's input through zlib or ISA-L into a growing PieceOutput. Both classes expect
 * `dictionary` before the first `add`, then `end` once. `add` and `end` only set up input and
 * flush mode; `run` then repeats the deflate call until the input or flush is complete.
 */
#include "common/deflate_piece.hpp"

namespace tandrel {

ZlibPiece::ZlibPiece(PieceOutput& out, int level, int strategy) : out_(out) {
  // Negative window bits select raw Deflate with a 32 KiB window; a zlib header or checksum per
  // piece would break the joined stream.
  ok_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, strategy) == Z_OK;
}

ZlibPiece::~ZlibPiece() {
  if (ok_) deflateEnd(&z_);
}

bool ZlibPiece::dictionary(const uint8_t* data, size_t n) {
  return ok_ && deflateSetDictionary(&z_, data, static_cast<uInt>(n)) == Z_OK;
}

bool ZlibPiece::add(const uint8_t* data, size_t n) {
  z_.next_in = const_cast<Bytef*>(data);
  z_.avail_in = static_cast<uInt>(n);
  return run(Z_NO_FLUSH);
}

bool ZlibPiece::end(bool last) { return run(last ? Z_FINISH : Z_SYNC_FLUSH); }

bool ZlibPiece::run(int flush) {
  if (!ok_) return false;
  for (;;) {
    z_.next_out = out_.room();
    z_.avail_out = static_cast<uInt>(out_.room_size());
    const int rc = deflate(&z_, flush);
    out_.used = out_.bytes.size() - z_.avail_out;
    // Z_BUF_ERROR only means no progress was possible, so it is not a failure.
    if (rc == Z_STREAM_ERROR) return false;
    const bool done = flush == Z_NO_FLUSH ? z_.avail_in == 0 : flush == Z_FINISH ? rc == Z_STREAM_END : true;
    // A full buffer may hide pending output, so even finished input needs spare room before the
    // loop ends.
    if (z_.avail_out > 0 && done) return true;
    out_.grow();
  }
}

IsalPiece::IsalPiece(const Isal& isal, PieceOutput& out)
    : isal_(isal), out_(out), level_buffer_(ISAL_DEF_LVL1_DEFAULT) {
  isal_.deflate_init(&z_);
  // Set after deflate_init, which resets the stream's fields; level 1 needs the caller's work
  // buffer.
  z_.level = 1;
  z_.level_buf = level_buffer_.data();
  z_.level_buf_size = static_cast<uint32_t>(level_buffer_.size());
  z_.gzip_flag = IGZIP_DEFLATE;
}

bool IsalPiece::dictionary(const uint8_t* data, size_t n) {
  return isal_.deflate_set_dict(&z_, const_cast<uint8_t*>(data), static_cast<uint32_t>(n)) == COMP_OK;
}

bool IsalPiece::add(const uint8_t* data, size_t n) {
  z_.next_in = const_cast<uint8_t*>(data);
  z_.avail_in = static_cast<uint32_t>(n);
  z_.flush = NO_FLUSH;
  z_.end_of_stream = 0;
  return run([&] { return z_.avail_in == 0; });
}

bool IsalPiece::end(bool last) {
  z_.avail_in = 0;
  z_.flush = last ? NO_FLUSH : SYNC_FLUSH;
  z_.end_of_stream = last ? 1 : 0;
  if (last) return run([&] { return z_.internal_state.state == ZSTATE_END; });
  return run([] { return true; });
}

template <class Done>
bool IsalPiece::run(Done done) {
  for (;;) {
    z_.next_out = out_.room();
    z_.avail_out = static_cast<uint32_t>(out_.room_size());
    const int rc = isal_.deflate(&z_);
    out_.used = out_.bytes.size() - z_.avail_out;
    if (rc != COMP_OK) return false;
    if (z_.avail_out > 0 && done()) return true;
    out_.grow();
  }
}

}  // namespace tandrel
