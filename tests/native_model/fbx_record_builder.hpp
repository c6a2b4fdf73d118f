// Binary FBX record trees built byte by byte, in the 32-bit (7.4) or 64-bit (7.5) layout, for the
// record walk's tests and fuzz seeds: what a test then changes in the bytes is up to it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::native_model::testing {

using FbxBytes = std::vector<std::uint8_t>;

// Appends by resize and copy: GCC 12 misjudges the bounds of vector range inserts at -O3.
inline void append(FbxBytes& b, const void* data, std::size_t n) {
  if (n == 0) return;
  const std::size_t at = b.size();
  b.resize(at + n);
  std::memcpy(b.data() + at, data, n);
}

inline void put_le(FbxBytes& b, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One property as stored: its type code and the bytes after it.
struct RecordProp {
  FbxBytes bytes;

  static RecordProp int32(std::int32_t v) { return scalar('I', &v, 4); }
  static RecordProp int64(std::int64_t v) { return scalar('L', &v, 8); }
  static RecordProp boolean(bool v) {
    const std::uint8_t b = v ? 1 : 0;
    return scalar('C', &b, 1);
  }
  static RecordProp text(std::string_view s) {
    RecordProp p{{'S', 0, 0, 0, 0}};
    put_le(p.bytes, 1, s.size(), 4);
    append(p.bytes, s.data(), s.size());
    return p;
  }
  // An array of `count` elements of `type` ('b', 'c', 'i', 'f', 'l' or 'd') whose stored bytes are
  // `data`: raw (encoding 0) or zlib (encoding 1) as given.
  static RecordProp array(char type, std::uint32_t count, std::uint32_t encoding, const FbxBytes& data) {
    RecordProp p{FbxBytes(13, 0)};
    p.bytes[0] = static_cast<std::uint8_t>(type);
    put_le(p.bytes, 1, count, 4);
    put_le(p.bytes, 5, encoding, 4);
    put_le(p.bytes, 9, data.size(), 4);
    append(p.bytes, data.data(), data.size());
    return p;
  }
  static RecordProp doubles(const std::vector<double>& values) {
    FbxBytes data(values.size() * 8);
    std::memcpy(data.data(), values.data(), data.size());
    return array('d', static_cast<std::uint32_t>(values.size()), 0, data);
  }
  // `count` zero Int32s, zlib-compressed.
  static RecordProp zlib_zeros(std::uint32_t count) {
    const FbxBytes zeros(static_cast<std::size_t>(count) * 4, 0);
    uLongf size = compressBound(static_cast<uLong>(zeros.size()));
    FbxBytes packed(size);
    compress(packed.data(), &size, zeros.data(), static_cast<uLong>(zeros.size()));
    packed.resize(size);
    return array('i', count, 1, packed);
  }

 private:
  static RecordProp scalar(char code, const void* v, std::size_t n) {
    RecordProp p{FbxBytes(1 + n)};
    p.bytes[0] = static_cast<std::uint8_t>(code);
    std::memcpy(p.bytes.data() + 1, v, n);
    return p;
  }
};

class RecordBuilder {
 public:
  explicit RecordBuilder(std::uint32_t version) : word_(version >= 7500 ? 8 : 4) {
    static constexpr char kMagic[] = "Kaydara FBX Binary  \0\x1a";
    append(b_, kMagic, sizeof kMagic);  // with its final NUL
    b_.resize(27, 0);
    put_le(b_, 23, version, 4);
  }

  std::size_t word() const { return word_; }
  std::size_t header() const { return 3 * word_ + 1; }
  std::size_t size() const { return b_.size(); }

  // Starts a record and writes its properties; returns where it starts.
  std::size_t open(std::string_view name, std::initializer_list<RecordProp> props = {}) {
    const std::size_t start = b_.size();
    b_.resize(start + header(), 0);
    b_[start + header() - 1] = static_cast<std::uint8_t>(name.size());
    append(b_, name.data(), name.size());
    const std::size_t props_start = b_.size();
    for (const RecordProp& p : props) append(b_, p.bytes.data(), p.bytes.size());
    put_le(b_, start + word_, props.size(), word_);
    put_le(b_, start + 2 * word_, b_.size() - props_start, word_);
    return start;
  }
  // Ends the record started at `start`, with the null record of a nested list when `nested`.
  void close(std::size_t start, bool nested) {
    if (nested) b_.resize(b_.size() + header(), 0);
    put_le(b_, start, b_.size(), word_);
  }
  // A record without nested records.
  std::size_t leaf(std::string_view name, std::initializer_list<RecordProp> props = {}) {
    const std::size_t start = open(name, props);
    close(start, false);
    return start;
  }
  // The null record ending the top level, and a stand-in for the footer.
  FbxBytes finish() {
    b_.resize(b_.size() + header(), 0);
    b_.resize(b_.size() + 16, 0xfa);
    return b_;
  }

 private:
  std::size_t word_;
  FbxBytes b_;
};

}  // namespace tandrel::native_model::testing
