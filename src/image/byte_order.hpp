// Reading fixed-width integers and signatures out of file headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace tandrel::image {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Whether `bytes` holds `signature` at `offset`.
inline bool starts_with(std::span<const uint8_t> bytes, std::string_view signature, size_t offset = 0) {
  if (bytes.size() < offset + signature.size()) return false;
  return std::memcmp(bytes.data() + offset, signature.data(), signature.size()) == 0;
}

}  // namespace tandrel::image
