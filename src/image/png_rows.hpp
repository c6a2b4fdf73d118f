// The image data of the PNGs nearly every tool writes (8-bit RGB or RGBA, not interlaced, no
// palette or transparency chunk) read row by row without libpng: the chunks walked with their
// CRCs checked, the compressed stream inflated by ISA-L (about three times zlib's speed) and the
// row filters undone with SSE2 straight into the caller's rows. On a large image a thread of its
// own inflates blocks of rows ahead of the reader, so the reading runs at the speed of inflate
// while the reader undoes the filters and does its own work. Anything else is left to libpng.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "common/result.hpp"
#include "image/decode_limits.hpp"

namespace tandrel::image {

// Whether a reader inflates on threads of its own: by the size of the image (small images are
// read faster without), or always (for tests of the threaded reading on small images).
enum class PngThreading { BySize, Always };

class PngRows {
 public:
  // Where the file's bytes come from: an open file positioned at its start, or memory.
  struct Source {
    FILE* file = nullptr;
    std::span<const uint8_t> bytes;
  };

  // Reads the chunks up to the image data and runs the limits' check on the size. Returns no
  // reader (and no error) for a file it does not take, or when ISA-L is not installed; the
  // caller then decodes the same bytes with libpng from the start, which also reports every
  // fault in the chunks before the image data with libpng's own words.
  static Result<std::unique_ptr<PngRows>> open(Source source, const DecodeLimits& limits,
                                               PngThreading threading = PngThreading::BySize);
  ~PngRows();
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;

  uint32_t width() const;
  uint32_t height() const;
  // Fills `out` (width x 4 bytes) with the next row as RGBA. The row is unfiltered against the
  // row the call before wrote, where that call wrote it: `out` may be the same buffer every
  // time, and otherwise the previous row must stay as it was until this call returns.
  Status read_row(uint8_t* out);
  // The rows not read yet are not wanted (no row is read after this): a thread that inflates
  // goes on to the end of the file on its own, while the caller does other work.
  void discard_rest();
  // Inflates the rows not read yet (their filter bytes checked, the filters not undone), the
  // end of the compressed stream and the chunks up to IEND, so a damaged tail is reported.
  Status finish();

  struct State;

 private:
  explicit PngRows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tandrel::image
