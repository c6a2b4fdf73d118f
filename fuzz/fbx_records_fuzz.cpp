// The record walk that runs on a binary FBX file before the reader library sees it, alone: it
// reads only headers, so the fuzzer covers it far faster than through the FBX target, where every
// input also goes through the reader. Beyond not crashing or reading outside the input, a walk
// must not depend on a budget it was not given: a file accepted under a smaller total of array
// bytes is accepted under the full one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "native_model/fbx_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const bool small = tandrel::native_model::check_fbx_records(bytes, 1 << 16).ok();
  const bool full = tandrel::native_model::check_fbx_records(bytes).ok();
  if (small && !full) std::abort();
  return 0;
}
