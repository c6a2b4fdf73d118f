// Vertex colours repeat a small set of values (they mostly come from 8- or 16-bit sources), and
// the sRGB transfer curve costs a pow per component, so long colour arrays are encoded through a
// small direct-mapped cache keyed by the float's bits. Results are exactly linear_to_srgb's.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>

#include "native_model/scene.hpp"

namespace tandrel::native_model {

class SrgbCache {
 public:
  SrgbCache() : slots_(std::make_unique<std::array<Slot, kSlots>>()) {}

  float encode(float c) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(c);
    Slot& s = (*slots_)[(bits * 2654435761u) >> (32 - kBits)];
    if (s.used && s.bits == bits) return s.value;
    s = {bits, linear_to_srgb(c), true};
    return s.value;
  }

 private:
  static constexpr unsigned kBits = 12;
  static constexpr std::size_t kSlots = std::size_t{1} << kBits;
  struct Slot {
    std::uint32_t bits = 0;
    float value = 0;
    bool used = false;
  };
  std::unique_ptr<std::array<Slot, kSlots>> slots_;
};

}  // namespace tandrel::native_model
