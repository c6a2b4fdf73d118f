/*
 * Computes SHA-256 digests, random UUIDs, hexadecimal text and Base64. sha256_hex hashes texts up
 * to 64 KiB with the compression function written out here and passes longer ones to Sha256, which
 * drives libcrypto through function pointers resolved on first use; the two paths must give the
 * same digest. Digests and UUID bytes both become text through hex_lower. A missing libcrypto, a
 * failed digest set-up or a failed random source aborts the process, while malformed Base64 is
 * reported to the caller as an empty optional.
 */
#include "common/hash.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/dynamic_library.hpp"

namespace tandrel {

namespace {

// libcrypto is opened on first use: linked directly, it is loaded and relocated at the start of
// every run, which costs about as much CPU as a whole local command. Its SHA-256 is kept for its
// speed on large files.
struct Crypto {
  decltype(&::EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
};

// Returns only when the digest functions were found, so callers use the pointers without checking
// them.
const Crypto& crypto() {
  const Crypto& found = load_library<Crypto>("libcrypto.so.3", [](LibraryFunctions& lib, Crypto& f) {
    lib.bind("EVP_MD_CTX_new", f.ctx_new)
        .bind("EVP_MD_CTX_free", f.ctx_free)
        .bind("EVP_DigestInit_ex", f.digest_init)
        .bind("EVP_DigestUpdate", f.digest_update)
        .bind("EVP_DigestFinal_ex", f.digest_final)
        .bind("EVP_sha256", f.sha256);
  });
  // Without its crypto library the installation is broken; nothing can be hashed.
  if (found.sha256 == nullptr) std::abort();
  return found;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Each State owns its context alone. Moving a Sha256 hands over the unique_ptr, so the context
  // is freed once.
  ~State() {
    if (ctx != nullptr) crypto().ctx_free(ctx);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const Crypto& c = crypto();
  state_->ctx = c.ctx_new();
  // Allocation failure of a digest context leaves nothing sensible to do.
  if (state_->ctx == nullptr || c.digest_init(state_->ctx, c.sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() = default;
// The source of a move is left without a State. It may be destroyed or assigned to, but update and
// finish would then dereference a null pointer.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// The split into chunks does not affect the digest: "ab" followed by "c" hashes like "abc". With
// size 0 the data pointer is not used, so it may be null.
void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) crypto().digest_update(state_->ctx, data, size);
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // SHA-256 writes exactly 32 bytes, the size of the array, so the reported length is not looked
  // at.
  crypto().digest_final(state_->ctx, digest.data(), &length);
  return digest;
}

std::string Sha256::finish_hex() {
  auto digest = finish();
  return hex_lower(digest.data(), digest.size());
}

std::string hex_lower(const void* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Read as unsigned, so that the byte 0xF0 shifts to index 15 and not to a negative one.
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xF]);
  }
  return out;
}

namespace {

// Texts up to this size are hashed here rather than by libcrypto: names of state files and
// operation IDs are hashed on paths that need nothing else of libcrypto, and opening it costs
// more than hashing a few kilobytes this way.
constexpr std::size_t kShortText = 64 * 1024;

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be from 1 to 31, as in the calls below; with n = 0 the left shift would be by 32, which
// is undefined for a 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte block into the running state. Blocks must come in text order, because each
// starts from the state the previous one left. The additions rely on unsigned wrap-around modulo
// 2^32.
void compress(std::uint32_t state[8], const unsigned char block[64]) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are read big-endian whatever the host's byte order: the bytes 61 62 63 80 become
    // 0x61626380.
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The variables shift down from h to a, so each is copied before it is overwritten; t1 and t2
    // were taken from the old values first.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// Hashes in one pass without allocating. For "abc" there is no whole block: the marker goes to
// last[3], the length is 64 and last[63] holds the bit count 24.
std::array<std::uint8_t, 32> sha256_of_short_text(std::string_view text) {
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t whole = text.size() / 64 * 64;
  for (std::size_t i = 0; i < whole; i += 64) compress(state, bytes + i);
  // The tail, the 0x80 marker and the bit length in the last one or two blocks.
  unsigned char last[128] = {};
  const std::size_t rest = text.size() - whole;
  std::memcpy(last, bytes + whole, rest);
  last[rest] = 0x80;
  // The marker takes one byte and the bit length eight. A tail of 55 bytes still fits in one block
  // (55 + 9 = 64), while a tail of 56 needs a second.
  const std::size_t length = rest + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
  // The bit count is stored big-endian, its lowest byte at the very end; the zeros between marker
  // and count come from the initialised array.
  for (int i = 0; i < 8; ++i) last[length - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t i = 0; i < length; i += 64) compress(state, last + i);
  std::array<std::uint8_t, 32> digest{};
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * k));
  }
  return digest;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  if (text.size() <= kShortText) {
    const auto digest = sha256_of_short_text(text);
    return hex_lower(digest.data(), digest.size());
  }
  Sha256 hash;
  hash.update(text);
  return hash.finish_hex();
}

namespace {

// The kernel's generator: UUIDs and keys need unpredictable bytes, nothing more.
void random_bytes(unsigned char* out, std::size_t size) {
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from what is already filled. Any other error aborts rather than leave predictable bytes in
  // an identifier.
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = getrandom(out + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // The high half of byte 6 is the version and the top two bits of byte 8 the variant: 0xAB
  // becomes 0x4B, and 0xFF becomes 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_lower(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the cast to unsigned, a byte above 0x7F would be sign-extended and overwrite the bits
  // of its neighbours.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // A remainder is filled with zero bits and padded to four characters: "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Whitespace and any other character outside the alphabet make the whole text fail. Empty text is
// valid and decodes to an empty string, which is not the same as no result.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. An "=" anywhere else reaches
    // value(), which returns -1, and the text is refused.
    if (last && text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k >= 4 - pad) {
        d = 0;
      } else {
        d = value(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    // Padding of 0, 1 or 2 leaves 3, 2 or 1 bytes. "TQ==" gives "M"; "TR==" would give the same
    // byte but has a leftover bit set, so it is refused below.
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    // Non-canonical padding bits would let two texts decode to one value.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

}  // namespace tandrel
