#include "native_model/fbx_records.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace tandrel::native_model {
namespace {

constexpr char kBinaryMagic[] = "Kaydara FBX Binary";
constexpr std::size_t kMagicBytes = sizeof kBinaryMagic - 1;
// After the magic come five bytes the reader skips, then the version.
constexpr std::uint64_t kVersionAt = 23;
constexpr std::uint64_t kFirstRecordAt = 27;
// From this version on, record offsets and lengths are 64-bit.
constexpr std::uint32_t kWideVersion = 7500;

std::string at_byte(std::uint64_t offset) { return " at byte " + std::to_string(offset); }

std::string bytes_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string limit_text(std::uint64_t n) {
  return n != 0 && n % (1ull << 30) == 0 ? std::to_string(n >> 30) + " GiB" : bytes_text(n);
}

std::string hex_byte(std::uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("0x") + kHex[b >> 4] + kHex[b & 15];
}

// One pass over the records, front to back, with the open nested lists on an explicit stack, so
// hostile nesting costs neither recursion nor more than kFbxRecordDepthLimit entries.
class RecordWalk {
 public:
  RecordWalk(std::span<const std::uint8_t> bytes, std::uint64_t array_bytes_limit)
      : b_(bytes), array_bytes_limit_(array_bytes_limit) {}

  Status run() {
    if (b_.size() < kFirstRecordAt) return Error("FBX file ends inside its header");
    wide_ = u32(kVersionAt) >= kWideVersion;
    word_ = wide_ ? 8 : 4;
    header_ = 3 * word_ + 1;
    open_.reserve(kFbxRecordDepthLimit);
    std::uint64_t pos = kFirstRecordAt;
    while (true) {
      // Where the records of the current list must end: the file, or the null record that closes
      // the innermost open list.
      std::uint64_t limit = b_.size();
      if (!open_.empty()) {
        limit = open_.back() - header_;
        if (pos == limit) {
          TRY(null_record(pos));
          pos = open_.back();
          open_.pop_back();
          continue;
        }
      } else if (pos == limit) {
        return {};
      }
      if (limit - pos < header_) return Error("FBX record" + at_byte(pos) + " is cut off by " + enclosing());
      const std::uint64_t end = word(pos);
      if (end == 0) {
        // The null record that ends the top-level list; the footer follows it.
        if (open_.empty()) return {};
        return Error("FBX null record" + at_byte(pos) + " before the end of its list");
      }
      const std::uint64_t count = word(pos + word_);
      const std::uint64_t length = word(pos + 2 * word_);
      const std::uint64_t props = pos + header_ + b_[pos + header_ - 1];
      if (end > limit || end < props) {
        return Error("FBX record" + at_byte(pos) + " ends at byte " + std::to_string(end) + ", outside " + enclosing());
      }
      if (length > end - props) {
        return Error("FBX record" + at_byte(pos) + " declares " + bytes_text(length) +
                     " of properties, more than its " + bytes_text(end - props));
      }
      const std::uint64_t props_end = props + length;
      TRY(properties(props, count, props_end));
      if (props_end == end) {
        pos = end;
        continue;
      }
      if (end - props_end < header_) {
        return Error("FBX record" + at_byte(pos) + " has no room for the null record of its nested list");
      }
      if (open_.size() == kFbxRecordDepthLimit) {
        return Error("FBX records nested deeper than " + std::to_string(kFbxRecordDepthLimit) + " levels" +
                     at_byte(pos));
      }
      open_.push_back(end);
      pos = props_end;
    }
  }

 private:
  std::uint64_t u32(std::uint64_t at) const {
    return std::uint64_t{b_[at]} | std::uint64_t{b_[at + 1]} << 8 | std::uint64_t{b_[at + 2]} << 16 |
           std::uint64_t{b_[at + 3]} << 24;
  }
  std::uint64_t word(std::uint64_t at) const { return wide_ ? u32(at) | u32(at + 4) << 32 : u32(at); }

  std::string enclosing() const {
    return open_.empty() ? "the file" : "the record ending at byte " + std::to_string(open_.back());
  }

  Status null_record(std::uint64_t pos) const {
    for (std::uint64_t i = 0; i < header_; ++i) {
      if (b_[pos + i] != 0) return Error("FBX nested list" + at_byte(pos) + " does not end with a null record");
    }
    return {};
  }

  // The `count` properties from `pos`, which must fill the list up to `end` exactly.
  Status properties(std::uint64_t pos, std::uint64_t count, std::uint64_t end) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (pos >= end) return Error("FBX properties" + at_byte(pos) + " run past their declared length");
      const std::uint8_t type = b_[pos];
      const std::uint64_t room = end - pos - 1;  // after the type code
      std::uint64_t size = 0;
      switch (type) {
        case 'C':
          size = 1;
          break;
        case 'Y':
          size = 2;
          break;
        case 'I':
        case 'F':
          size = 4;
          break;
        case 'D':
        case 'L':
          size = 8;
          break;
        case 'S':
        case 'R':
          if (room < 4) return cut_off(pos);
          size = 4 + u32(pos + 1);
          break;
        case 'b':
        case 'c':  // also a byte array, as some exporters write booleans
        case 'i':
        case 'f':
        case 'l':
        case 'd': {
          TRY_ASSIGN(size, array(pos, type, room));
          break;
        }
        default:
          return Error("unknown FBX property type " + hex_byte(type) + at_byte(pos));
      }
      if (size > room) return cut_off(pos);
      pos += 1 + size;
    }
    if (pos != end)
      return Error("FBX properties end at byte " + std::to_string(pos) + ", short of their declared length");
    return {};
  }

  Error cut_off(std::uint64_t pos) const { return Error("FBX property" + at_byte(pos) + " runs past its record"); }

  // An array property's size after its type code, once its declared length is shown possible.
  Result<std::uint64_t> array(std::uint64_t pos, std::uint8_t type, std::uint64_t room) {
    constexpr std::uint64_t kArrayHeader = 12;
    if (room < kArrayHeader) return cut_off(pos);
    const std::uint64_t count = u32(pos + 1);
    const std::uint64_t encoding = u32(pos + 5);
    const std::uint64_t stored = u32(pos + 9);
    const std::uint64_t stride = (type == 'b' || type == 'c') ? 1 : (type == 'i' || type == 'f') ? 4 : 8;
    const std::uint64_t declared = count * stride;
    const std::uint64_t left = room - kArrayHeader;
    if (encoding == 0) {
      if (declared > left) {
        return Error("FBX array" + at_byte(pos) + " declares " + bytes_text(declared) + ", more than the " +
                     bytes_text(left) + " left in its record");
      }
    } else if (encoding == 1) {
      if (declared > stored * kZlibMaxRatio + kZlibRatioSlack) {
        return Error("FBX array" + at_byte(pos) + " declares " + bytes_text(declared) + " from " + bytes_text(stored) +
                     " of zlib data, more than zlib can expand (" + std::to_string(kZlibMaxRatio) + " to 1)");
      }
    } else {
      return Error("unknown FBX array encoding " + std::to_string(encoding) + at_byte(pos));
    }
    if (stored > left) {
      return Error("FBX array" + at_byte(pos) + " stores " + bytes_text(stored) + ", more than the " +
                   bytes_text(left) + " left in its record");
    }
    // Each array adds at most 32 GiB and the walk stops once the sum passes the limit, so the sum
    // cannot overflow.
    arrays_ += declared;
    if (arrays_ > array_bytes_limit_) {
      return Error("FBX arrays declare more than " + limit_text(array_bytes_limit_) +
                   " in all, past the converter's memory limit" + at_byte(pos));
    }
    return kArrayHeader + stored;
  }

  std::span<const std::uint8_t> b_;
  std::uint64_t array_bytes_limit_;
  bool wide_ = false;
  std::uint64_t word_ = 4;
  std::uint64_t header_ = 13;
  std::uint64_t arrays_ = 0;
  std::vector<std::uint64_t> open_;  // end offsets of the records whose nested lists are open
};

}  // namespace

bool is_binary_fbx(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMagicBytes && std::memcmp(bytes.data(), kBinaryMagic, kMagicBytes) == 0;
}

Status check_fbx_records(std::span<const std::uint8_t> bytes, std::uint64_t array_bytes_limit) {
  if (!is_binary_fbx(bytes)) return {};
  return RecordWalk(bytes, array_bytes_limit).run();
}

}  // namespace tandrel::native_model
