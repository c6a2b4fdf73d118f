// Hashing and random identifiers shared by every subsystem: SHA-256 names state directories and
// files and checks uploads and downloads; UUID version 4 names temporary files, operations and
// idempotency keys; Base64 carries binary values in JSON.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// SHA-256 of the bytes of `text` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// Incremental SHA-256, for hashing files while they are read once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the hash; the object must not be updated afterwards.
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal text of `bytes`.
std::string hex_lower(const void* bytes, std::size_t size);

// A fresh random UUID version 4, lower-case and hyphenated (36 characters).
std::string uuid_v4();

// Standard Base64 with padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// Strict decoding of standard Base64 with padding; nothing on malformed input.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tandrel
