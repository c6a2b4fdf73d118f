// A small independent reader of binary FBX 7.4 files for tests: parses every record, checks the
// end offsets and null records on the way, and gives the tree with typed properties.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandrel::native_model::testing {

// Turns the bytes of a binary FBX 7.4 file into a tree of records and throws std::runtime_error at
// the first inconsistency. FbxReader::parse checks the header, then reads top-level records until
// the null record; record() calls itself for nested lists and prop() for each property. Positions
// are absolute byte offsets, and each stored end offset must match the position that parsing
// reached. The resulting tree owns copies of its data, so it can outlive both the reader and the
// input bytes.
struct FbxProp {
  char code = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string s;                   // S and R
  std::vector<double> reals;       // d and f arrays
  std::vector<std::int64_t> ints;  // i and l arrays
};

struct FbxRecord {
  std::string name;
  std::vector<FbxProp> props;
  std::vector<FbxRecord> children;
  // Set even when the nested list has no children, which tells an empty list from a record without
  // one.
  bool has_null_record = false;
  std::uint64_t start = 0, end = 0, props_end = 0;

  // Returns the first match in file order, or null. The pointer refers into children, so it is
  // valid only while this record stays in place and unchanged.
  const FbxRecord* child(const std::string& n) const {
    for (const auto& c : children)
      if (c.name == n) return &c;
    return nullptr;
  }
  std::vector<const FbxRecord*> all(const std::string& n) const {
    std::vector<const FbxRecord*> out;
    for (const auto& c : children)
      if (c.name == n) out.push_back(&c);
    return out;
  }
};

struct FbxFile {
  std::vector<FbxRecord> top;
  // Offset of the first byte after the null record that ends the top level.
  std::uint64_t footer_start = 0;
  const FbxRecord* find(const std::string& n) const {
    for (const auto& c : top)
      if (c.name == n) return &c;
    return nullptr;
  }
};

class FbxReader {
 public:
  explicit FbxReader(const std::vector<std::uint8_t>& b) : b_(b) {}

  FbxFile parse() {
    // The size test comes first so that the comparison stays inside the buffer: 23 bytes of magic,
    // 4 of version, and records from byte 27.
    if (b_.size() < 27 || std::memcmp(b_.data(), "Kaydara FBX Binary  \0\x1a\0", 23) != 0)
      throw std::runtime_error("bad magic");
    // Version 7400 stores 32-bit offsets, on which the 13-byte header (three words and a name
    // length) used throughout depends.
    if (u32(23) != 7400) throw std::runtime_error("bad version");
    FbxFile f;
    std::uint64_t pos = 27;
    while (true) {
      if (is_null(pos)) {
        pos += 13;
        break;
      }
      f.top.push_back(record(pos));
      pos = f.top.back().end;
    }
    f.footer_start = pos;
    return f;
  }

 private:
  std::uint32_t u32(std::uint64_t p) const {
    need(p, 4);
    std::uint32_t v;
    // Copying avoids an unaligned read, as offsets follow names of arbitrary length. The bytes are
    // taken in host order, so a little-endian machine is assumed.
    std::memcpy(&v, b_.data() + p, 4);
    return v;
  }
  void need(std::uint64_t p, std::uint64_t n) const {
    if (p + n > b_.size()) throw std::runtime_error("read past end at " + std::to_string(p));
  }
  bool is_null(std::uint64_t p) const {
    need(p, 13);
    for (int k = 0; k < 13; ++k)
      if (b_[p + k] != 0) return false;
    return true;
  }
  template <class T>
  T get(std::uint64_t p) const {
    need(p, sizeof(T));
    T v;
    std::memcpy(&v, b_.data() + p, sizeof(T));
    return v;
  }

  FbxRecord record(std::uint64_t p) {
    FbxRecord r;
    r.start = p;
    r.end = u32(p);
    const std::uint32_t nprops = u32(p + 4);
    const std::uint32_t plen = u32(p + 8);
    need(p + 12, 1);
    const std::uint8_t nlen = b_[p + 12];
    need(p + 13, nlen);
    r.name.assign(reinterpret_cast<const char*>(b_.data() + p + 13), nlen);
    // A record "Objects" at byte 27 has its name at 40 and its properties from 47.
    std::uint64_t q = p + 13 + nlen;
    const std::uint64_t props_start = q;
    // prop() takes q by reference and moves it past the property it read.
    for (std::uint32_t k = 0; k < nprops; ++k) r.props.push_back(prop(q));
    if (q - props_start != plen) throw std::runtime_error("property length mismatch in " + r.name);
    r.props_end = q;
    // Bytes left after the properties can only be a nested list. An end offset lying before q
    // skips this block and fails the check below.
    if (q < r.end) {
      while (!is_null(q)) {
        r.children.push_back(record(q));
        q = r.children.back().end;
        if (q > r.end) throw std::runtime_error("child overruns " + r.name);
      }
      r.has_null_record = true;
      q += 13;
    }
    if (q != r.end) throw std::runtime_error("end offset mismatch in " + r.name);
    return r;
  }

  FbxProp prop(std::uint64_t& q) {
    FbxProp pr;
    need(q, 1);
    pr.code = static_cast<char>(b_[q++]);
    switch (pr.code) {
      case 'I':
        pr.i = get<std::int32_t>(q);
        q += 4;
        break;
      case 'L':
        pr.i = get<std::int64_t>(q);
        q += 8;
        break;
      case 'D':
        pr.d = get<double>(q);
        q += 8;
        break;
      case 'S':
      case 'R': {
        const std::uint32_t n = u32(q);
        need(q + 4, n);
        pr.s.assign(reinterpret_cast<const char*>(b_.data() + q + 4), n);
        q += 4 + n;
        break;
      }
      case 'i':
      case 'l':
      case 'f':
      case 'd': {
        const std::uint32_t n = u32(q), enc = u32(q + 4), len = u32(q + 8);
        const std::uint32_t elem = (pr.code == 'i' || pr.code == 'f') ? 4 : 8;
        // Only raw arrays are read; a compressed one has encoding 1 and throws.
        if (enc != 0 || len != n * elem) throw std::runtime_error("bad array header");
        q += 12;
        need(q, len);
        for (std::uint32_t k = 0; k < n; ++k, q += elem) {
          if (pr.code == 'i') pr.ints.push_back(get<std::int32_t>(q));
          if (pr.code == 'l') pr.ints.push_back(get<std::int64_t>(q));
          if (pr.code == 'f') pr.reals.push_back(get<float>(q));
          if (pr.code == 'd') pr.reals.push_back(get<double>(q));
        }
        break;
      }
      default:
        throw std::runtime_error(std::string("bad property code ") + pr.code);
    }
    return pr;
  }

  // Held by reference, so the byte vector must outlive the reader.
  const std::vector<std::uint8_t>& b_;
};

}  // namespace tandrel::native_model::testing
