#include "image/png_rows.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/isal_loader.hpp"
#include "common/parallel.hpp"
#include "image/png_unfilter.hpp"

namespace tandrel::image {

namespace {

constexpr uint32_t kMaxChunk = 0x7fffffffu;         // the PNG limit on chunk lengths and sizes
constexpr size_t kReadBytes = size_t{256} << 10;    // read from a file at once
constexpr size_t kGatherBytes = size_t{256} << 10;  // compressed bytes handed to inflate at once, at most
// Inflate is handed a block of whole rows of about this size at a time: its fast loop runs while
// the output has room, so short outputs cost it more.
constexpr size_t kBlockBytes = size_t{256} << 10;
constexpr size_t kBlocks = 12;  // blocks between the inflating thread and the reader
// Below this much inflated data a thread costs more than it saves; above, rows this long are
// inflated by the reader itself, so the memory stays at a row or two.
constexpr uint64_t kThreadFromBytes = uint64_t{2} << 20;
constexpr size_t kThreadRowLimit = size_t{1} << 20;

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

Error failed(std::string_view what) { return Error("PNG decoding failed: " + std::string(what)); }

// The file's bytes, from a file (read in large blocks at the reader's own offset, so the FILE
// stays where it was) or from memory (in place).
class ByteStream {
 public:
  explicit ByteStream(PngRows::Source s) : memory_(s.bytes) {
    if (s.file) {
      fd_ = ::fileno(s.file);
      const off_t at = ::ftello(s.file);
      offset_ = at > 0 ? at : 0;
      buffer_.resize(kReadBytes);
    }
  }

  // Up to `n` bytes in place, valid until the next call; fewer only at the end of the input (0
  // there).
  std::span<const uint8_t> view(size_t n) {
    if (fd_ < 0) {
      const size_t k = std::min(n, memory_.size() - pos_);
      std::span<const uint8_t> out = memory_.subspan(pos_, k);
      pos_ += k;
      return out;
    }
    if (head_ == tail_ && !refill()) return {};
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

  // Passes over `n` bytes; past the end of a file it succeeds, and the next read fails.
  bool skip(size_t n) {
    if (fd_ >= 0 && n > tail_ - head_) {
      offset_ += static_cast<off_t>(n - (tail_ - head_));
      head_ = tail_;
      return true;
    }
    while (n > 0) {
      std::span<const uint8_t> got = view(n);
      if (got.empty()) return false;
      n -= got.size();
    }
    return true;
  }

 private:
  bool refill() {
    head_ = tail_ = 0;
    for (;;) {
      const ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), offset_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;  // a read error ends the input as the end of the file does
      tail_ = static_cast<size_t>(got);
      offset_ += got;
      return true;
    }
  }

  int fd_ = -1;
  off_t offset_ = 0;
  std::vector<uint8_t> buffer_;
  size_t head_ = 0, tail_ = 0;
  std::span<const uint8_t> memory_;
  size_t pos_ = 0;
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

// A first-in first-out ring of slots between one producing and one consuming thread. The
// consumer may say it wants no more (the producer then goes on into memory of its own) and the
// owner may stop both.
template <class Slot>
class SlotRing {
 public:
  explicit SlotRing(size_t count) : slots_(count) {}
  std::vector<Slot>& slots() { return slots_; }

  // The next slot to fill, once one is free; nullptr when the consumer wants no more or on stop.
  Slot* to_fill() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return stopped_ || unwanted_ || produced_ - consumed_ < slots_.size(); });
    if (stopped_ || unwanted_) return nullptr;
    return &slots_[produced_ % slots_.size()];
  }
  void filled() {
    update([&] { ++produced_; });
  }
  void end() {
    update([&] { ended_ = true; });
  }

  // The next filled slot, once there is one; nullptr when the producer ended without more.
  Slot* to_take() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return stopped_ || consumed_ < produced_ || ended_; });
    if (stopped_ || consumed_ == produced_) return nullptr;
    return &slots_[consumed_ % slots_.size()];
  }
  void taken() {
    update([&] { ++consumed_; });
  }
  void unwanted() {
    update([&] { unwanted_ = true; });
  }
  void stop() {
    update([&] { stopped_ = true; });
  }

 private:
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard<std::mutex> lock(m_);
      f();
    }
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  uint64_t produced_ = 0, consumed_ = 0;
  bool unwanted_ = false, ended_ = false, stopped_ = false;
};

// Compressed bytes for inflate, then the fault met after them (reported once inflate has used
// the bytes and wants more) or the end of the image data.
struct Piece {
  std::vector<uint8_t> buffer;
  std::span<const uint8_t> bytes;  // in the buffer, or in place in memory
  Status fault;
  bool last = false;
};

// Walks the image data chunks, their CRCs checked, and gathers their contents; then the chunks
// up to IEND.
class ChunkReader {
 public:
  ChunkReader(ByteStream in, const Isal* isal, uint32_t first_idat_length, bool in_memory)
      : in_(std::move(in)), isal_(isal), in_memory_(in_memory), chunk_left_(first_idat_length) {
    crc_ = isal_->crc32(0, reinterpret_cast<const unsigned char*>("IDAT"), 4);
  }

  bool done() const { return done_; }

  // The next compressed bytes: in place when the data sits in memory in large chunks, otherwise
  // gathered from consecutive chunks (files often cut the data into chunks of a few kilobytes).
  void next(Piece& piece) {
    piece.buffer.resize(kGatherBytes);
    piece.fault = {};
    piece.last = false;
    size_t have = 0;
    while (have < kGatherBytes) {
      if (chunk_left_ == 0) {
        Status st = next_idat();
        if (!st) {
          piece.fault = st;
          fault_ = std::move(st);
        }
        if (done_) break;
        continue;
      }
      std::span<const uint8_t> got = in_.view(std::min<size_t>(chunk_left_, kGatherBytes - have));
      if (got.empty()) {
        piece.fault = fault_ = failed("unexpected end of PNG data");
        done_ = true;
        break;
      }
      chunk_left_ -= static_cast<uint32_t>(got.size());
      crc_ = isal_->crc32(crc_, got.data(), got.size());
      if (in_memory_ && have == 0 && got.size() >= kGatherBytes / 4) {
        piece.bytes = got;
        piece.last = done_;
        return;
      }
      std::memcpy(piece.buffer.data() + have, got.data(), got.size());
      have += got.size();
    }
    piece.bytes = std::span<const uint8_t>(piece.buffer.data(), have);
    piece.last = done_;
  }

  // After the image data: the fault met in it, or the chunks up to IEND.
  Status finish() {
    TRY(fault_);
    ChunkHeader h = after_;
    for (;;) {
      if (h.is("IEND")) {
        uint8_t rest[4];
        if (h.length != 0 || !in_.read(rest, 4)) return failed("IEND: invalid");
        if (be32(rest) != isal_->crc32(0, reinterpret_cast<const unsigned char*>(h.type), 4)) {
          return failed("IEND: CRC error");
        }
        return {};
      }
      if (!in_.skip(size_t{h.length} + 4)) return failed("unexpected end of PNG data");
      if (!read_chunk_header(in_, h)) return failed("unexpected end of PNG data");
    }
  }

 private:
  // Checks the CRC of the chunk just read and opens the next one; a chunk other than IDAT ends
  // the image data.
  Status next_idat() {
    done_ = true;
    uint8_t stored[4];
    if (!in_.read(stored, 4)) return failed("unexpected end of PNG data");
    if (be32(stored) != crc_) return failed("IDAT: CRC error");
    if (!read_chunk_header(in_, after_)) return failed("unexpected end of PNG data");
    if (!after_.is("IDAT")) return {};
    done_ = false;
    chunk_left_ = after_.length;
    crc_ = isal_->crc32(0, reinterpret_cast<const unsigned char*>(after_.type), 4);
    return {};
  }

  ByteStream in_;
  const Isal* isal_;
  const bool in_memory_;
  uint32_t chunk_left_;  // of the current IDAT
  uint32_t crc_ = 0;
  bool done_ = false;  // the image data is over
  ChunkHeader after_;  // the chunk after it
  Status fault_;
};

// Where the inflater takes its compressed bytes: pieces in order, each handed back once used.
class PieceSource {
 public:
  virtual ~PieceSource() = default;
  virtual const Piece* next() = 0;  // nullptr: none will come
};

// Inflated rows handed to the reader: whole rows (filter byte first), then the fault met after
// them, if any.
struct Block {
  std::vector<uint8_t> bytes;
  uint32_t rows = 0;
  Status fault;
};

// Inflates the rows, checking each filter byte, and then the end of the compressed stream.
class Inflater {
 public:
  Inflater(const Isal* isal, uint32_t height, size_t stride) : isal_(isal), height_(height), stride_(stride) {
    isal_->inflate_init(&z_);
    z_.crc_flag = ISAL_ZLIB;
  }

  uint32_t rows_left() const { return height_ - next_row_; }

  // Inflates the next rows into `block` (`capacity` rows at most).
  void fill(Block& block, uint32_t capacity, PieceSource& input) {
    const uint32_t want = std::min(capacity, rows_left());
    size_t got = 0;
    Status st = inflate_into(block.bytes.data(), size_t{want} * stride_, got, input);
    uint32_t rows = static_cast<uint32_t>(got / stride_);
    if (st && rows < want) st = failed("Not enough image data");
    for (uint32_t r = 0; r < rows; ++r) {
      if (block.bytes[size_t{r} * stride_] > 4) {
        rows = r;
        st = failed("bad adaptive filter value");
        break;
      }
    }
    block.rows = rows;
    block.fault = st;
    next_row_ += rows;
    if (!st) next_row_ = height_;  // nothing after a fault is read
  }

  // The end of the compressed stream after the rows: data beyond the last row is let pass, as
  // libpng does. `stop` ends it early.
  Status end_stream(std::vector<uint8_t>& scratch, PieceSource& input, const std::atomic<bool>& stop) {
    while (!stream_ended_) {
      if (stop.load(std::memory_order_relaxed)) return {};
      size_t got = 0;
      TRY(inflate_into(scratch.data(), scratch.size(), got, input));
    }
    return {};
  }

 private:
  // Inflates up to `n` bytes into `out` (`got` of them); stops early only at the end of the
  // stream.
  Status inflate_into(uint8_t* out, size_t n, size_t& got, PieceSource& input) {
    z_.next_out = out;
    z_.avail_out = static_cast<uint32_t>(n);
    Status st = [&]() -> Status {
      while (z_.avail_out > 0 && !stream_ended_) {
        // Input is handed over only once inflate has used all it holds: it reads ahead.
        while (z_.avail_in == 0) {
          if (piece_) {
            TRY(piece_->fault);
            if (piece_->last) return failed("Not enough image data");
          }
          piece_ = input.next();
          if (piece_ == nullptr) return failed("Not enough image data");
          z_.next_in = const_cast<uint8_t*>(piece_->bytes.data());
          z_.avail_in = static_cast<uint32_t>(piece_->bytes.size());
        }
        const uint32_t in_before = z_.avail_in, out_before = z_.avail_out;
        const int rc = isal_->inflate(&z_);
        // A wrong Adler-32 at the very end leaves every pixel intact; libpng lets it pass too.
        if (rc == ISAL_INCORRECT_CHECKSUM || z_.block_state == ISAL_BLOCK_FINISH) {
          stream_ended_ = true;
          break;
        }
        if (rc < 0 || rc == ISAL_NEED_DICT) return failed("IDAT: invalid compressed data");
        if (z_.avail_in == in_before && z_.avail_out == out_before && z_.avail_in > 0) {
          return failed("IDAT: invalid compressed data");
        }
      }
      return {};
    }();
    got = n - z_.avail_out;
    return st;
  }

  const Isal* isal_;
  inflate_state z_{};
  const uint32_t height_;
  const size_t stride_;  // bytes per row with its filter byte
  uint32_t next_row_ = 0;
  const Piece* piece_ = nullptr;  // the piece inflate reads
  bool stream_ended_ = false;
};

// Pieces straight from the chunk reader, on the calling thread, into one slot.
class DirectPieces : public PieceSource {
 public:
  explicit DirectPieces(ChunkReader& chunks) : chunks_(chunks) {}
  const Piece* next() override {
    if (chunks_.done()) return nullptr;
    chunks_.next(piece_);
    return &piece_;
  }

 private:
  ChunkReader& chunks_;
  Piece piece_;
};

// Pieces from the chunk reader's thread: the piece handed out before goes back first.
class RingPieces : public PieceSource {
 public:
  explicit RingPieces(SlotRing<Piece>& ring) : ring_(ring) {}
  const Piece* next() override {
    if (held_) ring_.taken();
    const Piece* p = ring_.to_take();
    held_ = p != nullptr;
    return p;
  }

 private:
  SlotRing<Piece>& ring_;
  bool held_ = false;
};

}  // namespace

// The reader's side and what it shares with the threads. On a large image one thread reads the
// chunks and another inflates, each ahead of the next; otherwise the reader does both as it
// needs rows.
struct PngRows::State {
  // The inflater is built in place: ISA-L's state is not moved once initialised.
  State(ByteStream in, const Isal* isal, uint32_t first_idat_length, bool in_memory, uint32_t w, uint32_t h, int bpp)
      : chunks(std::move(in), isal, first_idat_length, in_memory),
        inflater(isal, h, size_t{w} * bpp + 1),
        width(w),
        height(h),
        bytes_per_pixel(bpp),
        stride(size_t{w} * bpp + 1),
        pieces(kPieces),
        blocks(kBlocks) {}
  ~State() {
    stop = true;
    pieces.stop();
    blocks.stop();
    if (inflating.joinable()) inflating.join();
    if (reading.joinable()) reading.join();
  }

  static constexpr size_t kPieces = 8;

  ChunkReader chunks;
  Inflater inflater;
  const uint32_t width, height;
  const int bytes_per_pixel;
  const size_t stride;
  uint32_t rows_per_block = 1;
  bool threaded = false;

  // The reader.
  uint32_t next_row = 0;
  Block* current = nullptr;       // the block rows are taken from
  uint32_t taken = 0;             // rows of it taken
  const uint8_t* prev = nullptr;  // the row returned last, in the caller's memory
  Status fault;                   // a fault met in the rows, returned again for every later call
  bool rows_discarded = false;
  bool finished = false;
  Status end_status;
  // Without the inflating thread: the reader's block and where it takes compressed bytes.
  Block own_block;
  PieceSource* input = nullptr;
  std::optional<DirectPieces> direct_input;
  std::optional<RingPieces> ring_input;

  // The threads and what they hand over.
  SlotRing<Piece> pieces;
  SlotRing<Block> blocks;
  std::thread reading, inflating;
  Status read_outcome, inflate_outcome;  // each thread's, read once it is joined
  std::atomic<bool> stop{false};

  void start(PngThreading threading) {
    const uint64_t total = uint64_t{height} * stride;
    const bool long_rows = stride > kThreadRowLimit;
    rows_per_block = long_rows ? 1 : static_cast<uint32_t>(std::clamp<size_t>(kBlockBytes / stride, 1, height));
    const bool wanted =
        threading == PngThreading::Always || (total >= kThreadFromBytes && !long_rows && parallel_threads() > 1);
    if (wanted) {
      // Without a thread to be had, the reader does the work of the missing one as it goes.
      try {
        reading = std::thread([this] { read_chunks(); });
        for (Block& b : blocks.slots()) b.bytes.resize(size_t{rows_per_block} * stride + kUnfilterSlack);
        inflating = std::thread([this] { inflate_rows(); });
        threaded = true;
        return;
      } catch (const std::system_error&) {}
    }
    own_block.bytes.resize(size_t{rows_per_block} * stride + kUnfilterSlack);
    if (reading.joinable())
      input = &ring_input.emplace(pieces);
    else
      input = &direct_input.emplace(chunks);
  }

  // The chunk reader's thread: pieces while inflate wants them, then the rest of the image data
  // (its CRCs checked) and the chunks up to IEND.
  void read_chunks() {
    Piece own;
    while (!chunks.done() && !stop.load(std::memory_order_relaxed)) {
      Piece* p = pieces.to_fill();
      chunks.next(p ? *p : own);
      if (p) pieces.filled();
    }
    pieces.end();
    if (!stop.load()) read_outcome = chunks.finish();
  }

  // The inflating thread: blocks of rows while the reader wants them, then the rows left (their
  // filter bytes checked) and the end of the stream.
  void inflate_rows() {
    RingPieces input(pieces);
    Block own;
    Status result;
    while (inflater.rows_left() > 0 && !stop.load(std::memory_order_relaxed)) {
      Block* b = blocks.to_fill();
      if (b == nullptr) {
        if (own.bytes.empty()) own.bytes.resize(size_t{rows_per_block} * stride + kUnfilterSlack);
        b = &own;
      }
      inflater.fill(*b, rows_per_block, input);
      result = b->fault;
      if (b != &own) blocks.filled();
      if (!result) break;
    }
    blocks.end();
    if (result && !stop.load()) {
      std::vector<uint8_t> scratch(kBlockBytes);
      result = inflater.end_stream(scratch, input, stop);
    }
    // The chunk reader goes on alone.
    pieces.unwanted();
    inflate_outcome = result;
  }
};

PngRows::PngRows(std::unique_ptr<State> state) : state_(std::move(state)) {}
PngRows::~PngRows() = default;

Result<std::unique_ptr<PngRows>> PngRows::open(Source source, const DecodeLimits& limits, PngThreading threading) {
  const Isal* isal = tandrel::isal();
  if (isal == nullptr) return std::unique_ptr<PngRows>();
  ByteStream in(source);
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
  const bool in_memory = source.file == nullptr;
  auto s = std::make_unique<State>(std::move(in), isal, h.length, in_memory, width, height, colour == 6 ? 4 : 3);
  s->start(threading);
  return std::unique_ptr<PngRows>(new PngRows(std::move(s)));
}

uint32_t PngRows::width() const { return state_->width; }
uint32_t PngRows::height() const { return state_->height; }

Status PngRows::read_row(uint8_t* out) {
  State& s = *state_;
  TRY(s.fault);
  if (s.next_row >= s.height || s.finished || s.rows_discarded) return failed("no more rows");
  if (s.current == nullptr || s.taken == s.current->rows) {
    if (s.current && !s.current->fault) {
      s.fault = s.current->fault;
      return s.fault;
    }
    if (s.threaded) {
      if (s.current) s.blocks.taken();
      s.current = s.blocks.to_take();
      // The inflating thread always ends with a block that has a fault or the last row.
      if (s.current == nullptr) return s.fault = failed("no more rows");
    } else {
      s.inflater.fill(s.own_block, s.rows_per_block, *s.input);
      s.current = &s.own_block;
    }
    s.taken = 0;
    if (s.current->rows == 0) return s.fault = s.current->fault;
  }
  const uint8_t* raw = s.current->bytes.data() + size_t{s.taken} * s.stride;
  unfilter_row(raw[0], s.bytes_per_pixel, raw + 1, s.prev, out, s.width);
  s.prev = out;
  ++s.taken;
  ++s.next_row;
  return {};
}

void PngRows::discard_rest() {
  State& s = *state_;
  if (s.rows_discarded) return;
  s.rows_discarded = true;
  if (s.threaded) s.blocks.unwanted();
}

Status PngRows::finish() {
  State& s = *state_;
  if (s.finished) return s.end_status;
  discard_rest();
  s.finished = true;
  s.end_status = [&]() -> Status {
    if (s.threaded) {
      s.inflating.join();
      if (!s.fault || !s.inflate_outcome) {
        // A fault in the rows: the rest of the file does not matter.
        s.stop = true;
        s.pieces.stop();
      }
      s.reading.join();
      TRY(s.fault);
      TRY(s.inflate_outcome);
      return s.read_outcome;
    }
    TRY(s.fault);
    if (s.current && !s.current->fault) return s.current->fault;
    while (s.inflater.rows_left() > 0) {
      s.inflater.fill(s.own_block, s.rows_per_block, *s.input);
      TRY(s.own_block.fault);
    }
    std::vector<uint8_t> scratch(std::max<size_t>(s.stride, size_t{64} << 10));
    TRY(s.inflater.end_stream(scratch, *s.input, s.stop));
    if (s.reading.joinable()) {
      s.pieces.unwanted();
      s.reading.join();
      return s.read_outcome;
    }
    Piece rest;
    while (!s.chunks.done()) s.chunks.next(rest);
    return s.chunks.finish();
  }();
  return s.end_status;
}

}  // namespace tandrel::image
