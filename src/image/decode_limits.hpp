// What a decoder may take before it decodes: every caller's own dimension rule, plus the few
// format-level limits that only some callers set.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "common/result.hpp"

namespace tandrel::image {

// Called with the decoder-reported size before pixels are decoded; an error stops the decode and
// is returned unchanged.
using DimensionCheck = std::function<Status(uint32_t width, uint32_t height)>;

struct DecodeLimits {
  DimensionCheck check;
  // The largest ancillary PNG chunk (text, profile, EXIF) libpng may allocate; 0: no limit.
  size_t png_chunk_bytes = 0;
  // The most scans a progressive JPEG may have; 0: no limit.
  int jpeg_scans = 0;

  // Implicit from any check (a function, a lambda, a DimensionCheck): most callers give only
  // their dimension rule.
  template <std::invocable<uint32_t, uint32_t> Check>
  DecodeLimits(Check&& c) : check(std::forward<Check>(c)) {}
};

}  // namespace tandrel::image
