// ISA-L's inflate and CRC-32, opened on first use: the PNG reader's fast path. Without the
// library (or on a processor it does not run on) the PNG codec keeps using libpng alone.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstdint>

namespace tandrel::image {

struct IsalInflate {
  void (*inflate_init)(inflate_state*) = nullptr;
  int (*inflate)(inflate_state*) = nullptr;
  uint32_t (*crc32)(uint32_t seed, const unsigned char* buf, uint64_t len) = nullptr;  // zlib's CRC-32
};

// The resolved functions, or nullptr when the library is not installed.
const IsalInflate* isal_inflate();

}  // namespace tandrel::image
