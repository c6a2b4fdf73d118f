// Raw Deflate (RFC 1951) of long inputs at a light level, cut into pieces of 1 MiB compressed side
// by side on every core and joined into one stream (common/deflate_piece.hpp); the ratio stays
// close to that of one stream over the whole input, since every piece starts from the 32 KiB
// before it. ISA-L's level 1 compresses where it is installed, zlib's level 1 otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace tandrel {

class ParallelDeflater {
 public:
  using Sink = std::function<Status(std::span<const uint8_t>)>;

  // Which compressor the pieces go through (`automatic` is ISA-L when it can be opened).
  enum class Engine { automatic, zlib };
  explicit ParallelDeflater(Engine engine = Engine::automatic);

  // How much input one call should bring to keep every core busy.
  static size_t batch_bytes();

  // Compresses `input` as the next part of the stream and hands the compressed bytes to `sink` in
  // order. `last` ends the stream; an empty last part is allowed. Nothing may follow the last part.
  Status write(std::span<const uint8_t> input, bool last, const Sink& sink);

  uint32_t crc32() const { return crc_; }  // CRC-32 of every input byte so far
  uint64_t total_in() const { return total_in_; }

 private:
  Engine engine_;
  std::vector<uint8_t> window_;  // the last 32 KiB of input so far: the next part's dictionary
  uint32_t crc_ = 0;
  uint64_t total_in_ = 0;
  bool finished_ = false;
};

}  // namespace tandrel
