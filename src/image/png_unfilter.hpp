// Undoing the PNG row filters of 8-bit RGB and RGBA rows straight into RGBA rows, so a decoder
// needs no row of its own: the row above is the caller's previous output row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tandrel::image {

// Bytes past the end of a row's filtered bytes that the vector code may read (never use).
constexpr size_t kUnfilterSlack = 16;

// Undoes filter `filter` (0 to 4; others leave `out` unspecified) of a row of `width` pixels of
// `bytes_per_pixel` bytes (3: RGB, 4: RGBA). `raw` holds the filtered bytes without the filter
// byte, followed by kUnfilterSlack readable bytes; `prev` is the RGBA row above (nullptr for the
// first row); `out` (width x 4 bytes) receives RGBA, alpha 255 for RGB. `out` may be `prev`.
void unfilter_row(uint8_t filter, int bytes_per_pixel, const uint8_t* raw, const uint8_t* prev, uint8_t* out,
                  uint32_t width);

}  // namespace tandrel::image
