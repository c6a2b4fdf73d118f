// ISA-L's inflate, deflate and CRC-32, opened on first use: the fast paths of the PNG reader and
// writer and of the converter's ZIP writer. Without the library their callers keep to libpng and
// zlib.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstdint>

namespace tandrel {

struct Isal {
  void (*inflate_init)(inflate_state*) = nullptr;
  int (*inflate)(inflate_state*) = nullptr;
  void (*deflate_init)(isal_zstream*) = nullptr;
  int (*deflate_set_dict)(isal_zstream*, uint8_t* dict, uint32_t length) = nullptr;
  int (*deflate)(isal_zstream*) = nullptr;
  uint32_t (*crc32)(uint32_t seed, const unsigned char* buf, uint64_t len) = nullptr;  // zlib's CRC-32
};

// The resolved functions, or nullptr when the library is not installed. The first call opens the
// library, so a process that fences its files makes it before. A deflater takes ISA-L only when
// `deflate` is set (a benchmark build of the program leaves it empty to deflate with zlib).
const Isal* isal();

}  // namespace tandrel
