/*
 * Encodes the FBX binary container as a forward stream of typed properties and nested node
 * records, framed by a file header and a footer. A record starts with a zeroed header, because its
 * end offset and property length are known only after its contents are written. Opening a node
 * returns a mark that holds the header position and property totals; children are then written,
 * and closing the node patches the header from that mark. The file header must come first and the
 * footer last, since record offsets count from the start of the file. The first failing write
 * stops the current call and its status goes back to the caller.
 */
#include "native_model/fbx_container.hpp"

#include <bit>
#include <cstring>

#include "native_model/srgb_cache.hpp"

namespace tandrel::native_model {

// FBX binary numbers are little-endian, and the helpers below copy values byte for byte without
// swapping.
static_assert(std::endian::native == std::endian::little,
              "the FBX writer stores integers and floats in host byte order");

namespace {

// Elements are converted into this many bytes at a time and then handed to the writer.
constexpr std::size_t kChunkBytes = 4096;

// The width on disk is that of T, so callers name the type: put<std::uint32_t>(w, 7400) writes
// four bytes.
template <class T>
Status put(CappedFileWriter& w, T value) {
  return w.write_all(&value, sizeof value);
}

// `count` is the number of stored scalars, not of source vectors: two Vec3 written as doubles give
// count 6, elem 8 and a byte length of 48.
Status put_array_header(CappedFileWriter& w, char code, std::size_t count, std::size_t elem) {
  // The cap keeps every array far below 4 GiB, so the 32-bit fields cannot overflow in a file
  // that gets written at all; the room check comes first.
  TRY(w.check_room(1 + 12 + static_cast<std::uint64_t>(count) * elem));
  std::uint8_t header[13];
  header[0] = static_cast<std::uint8_t>(code);
  const auto n = static_cast<std::uint32_t>(count);
  // Encoding 0 marks the payload as uncompressed, so the length that follows is simply count times
  // element size.
  const std::uint32_t encoding = 0;
  const auto bytes = static_cast<std::uint32_t>(n * static_cast<std::uint32_t>(elem));
  std::memcpy(header + 1, &n, 4);
  std::memcpy(header + 5, &encoding, 4);
  std::memcpy(header + 9, &bytes, 4);
  return w.write_all(header, sizeof header);
}

// An array whose elements are stored as they are in memory.
Status put_plain_array(CappedFileWriter& w, char code, const void* data, std::size_t count, std::size_t elem) {
  TRY(put_array_header(w, code, count, elem));
  return w.write_all(data, count * elem);
}

// Converts `count` source elements into `Out` values, `per` outputs per element, chunk by chunk.
template <class Out, std::size_t Per, class Convert>
Status put_converted(CappedFileWriter& w, std::size_t count, Convert convert) {
  // Rounds down to whole elements so none straddles two chunks: three doubles take 24 bytes,
  // giving 170 elements and 4080 bytes per chunk.
  constexpr std::size_t kPerChunk = kChunkBytes / (sizeof(Out) * Per);
  Out chunk[kPerChunk * Per];
  std::size_t i = 0;
  while (i < count) {
    const std::size_t n = std::min(kPerChunk, count - i);
    // The callback gets the index within the whole array, not the chunk. Polygon indices depend on
    // this: 1024 of them fit in a chunk, which is not a multiple of 3, so triangles cross chunk
    // borders.
    for (std::size_t k = 0; k < n; ++k) convert(i + k, chunk + k * Per);
    TRY(w.write_all(chunk, n * Per * sizeof(Out)));
    i += n;
  }
  return {};
}

// The bytes carry a 32-bit length and no terminator, so embedded zero bytes, such as the separator
// in object names, are kept.
Status put_sized_bytes(CappedFileWriter& w, char code, const void* data, std::size_t size) {
  TRY(w.check_room(1 + 4 + static_cast<std::uint64_t>(size)));
  std::uint8_t header[5];
  header[0] = static_cast<std::uint8_t>(code);
  const auto n = static_cast<std::uint32_t>(size);
  std::memcpy(header + 1, &n, 4);
  TRY(w.write_all(header, sizeof header));
  return w.write_all(data, size);
}

}  // namespace

Status write_fbx_header(CappedFileWriter& w) {
  static constexpr char kMagic[] = "Kaydara FBX Binary  ";
  // Writes 20 characters without the literal's own terminator; the zero byte comes from kTail.
  // With the version number the header is 27 bytes long.
  TRY(w.write_all(kMagic, 20));
  static constexpr std::uint8_t kTail[3] = {0x00, 0x1a, 0x00};
  TRY(w.write_all(kTail, 3));
  return put<std::uint32_t>(w, 7400);
}

// `p.size` counts bytes for strings and raw data but source elements for arrays, so the vector
// kinds multiply it by their component count for the header. `p.data` must point to elements of
// the type the kind implies.
Status write_fbx_property(CappedFileWriter& w, const FbxProperty& p) {
  switch (p.kind) {
    case FbxKind::String:
      return put_sized_bytes(w, 'S', p.data, p.size);
    case FbxKind::Raw:
      return put_sized_bytes(w, 'R', p.data, p.size);
    case FbxKind::Int32: {
      std::uint8_t b[5] = {'I'};
      const auto v = static_cast<std::int32_t>(p.integer);
      std::memcpy(b + 1, &v, 4);
      return w.write_all(b, sizeof b);
    }
    case FbxKind::Int64: {
      std::uint8_t b[9] = {'L'};
      std::memcpy(b + 1, &p.integer, 8);
      return w.write_all(b, sizeof b);
    }
    case FbxKind::Double: {
      std::uint8_t b[9] = {'D'};
      std::memcpy(b + 1, &p.real, 8);
      return w.write_all(b, sizeof b);
    }
    case FbxKind::Int32Array:
      return put_plain_array(w, 'i', p.data, p.size, 4);
    case FbxKind::Int64Array:
      return put_plain_array(w, 'l', p.data, p.size, 8);
    case FbxKind::Float32Array:
      return put_plain_array(w, 'f', p.data, p.size, 4);
    case FbxKind::Float64Array:
      return put_plain_array(w, 'd', p.data, p.size, 8);
    case FbxKind::Vec3Array: {
      const auto* v = static_cast<const Vec3*>(p.data);
      TRY(put_array_header(w, 'd', p.size * 3, 8));
      return put_converted<double, 3>(w, p.size, [v](std::size_t i, double* out) {
        out[0] = v[i][0];
        out[1] = v[i][1];
        out[2] = v[i][2];
      });
    }
    case FbxKind::UvArray: {
      const auto* v = static_cast<const Vec2*>(p.data);
      TRY(put_array_header(w, 'd', p.size * 2, 8));
      return put_converted<double, 2>(w, p.size, [v](std::size_t i, double* out) {
        out[0] = v[i][0];
        // Flips V, because the two conventions place the texture origin at opposite edges: 0.25
        // becomes 0.75.
        out[1] = 1.0f - v[i][1];
      });
    }
    case FbxKind::ColorArray: {
      const auto* v = static_cast<const Vec4*>(p.data);
      TRY(put_array_header(w, 'd', p.size * 4, 8));
      SrgbCache srgb;
      return put_converted<double, 4>(w, p.size, [v, &srgb](std::size_t i, double* out) {
        out[0] = srgb.encode(v[i][0]);
        out[1] = srgb.encode(v[i][1]);
        out[2] = srgb.encode(v[i][2]);
        // Alpha is linear coverage, so it skips the sRGB encoding applied to the three color
        // channels.
        out[3] = v[i][3];
      });
    }
    // Input is a plain triangle list. FBX marks the last corner of a polygon by storing its
    // bitwise complement, so 0, 1, 2 becomes 0, 1, -3; index 0 still becomes a distinct -1.
    case FbxKind::PolygonIndexArray: {
      const auto* v = static_cast<const std::uint32_t*>(p.data);
      TRY(put_array_header(w, 'i', p.size, 4));
      return put_converted<std::int32_t, 1>(w, p.size, [v](std::size_t i, std::int32_t* out) {
        const auto index = static_cast<std::int32_t>(v[i]);
        *out = (i % 3 == 2) ? ~index : index;
      });
    }
    // Generates 0 to size - 1 on the fly, so `p.data` is not read.
    case FbxKind::Int32Sequence:
      TRY(put_array_header(w, 'i', p.size, 4));
      return put_converted<std::int32_t, 1>(
          w, p.size, [](std::size_t i, std::int32_t* out) { *out = static_cast<std::int32_t>(i); });
  }
  return Error("unknown FBX property kind");
}

// The 13 header bytes are three 32-bit fields, left zero until patched, and a one-byte name
// length, so a name must not exceed 255 bytes. The caller must finish with close_fbx_node, or the
// zeros stay in the file.
Result<FbxNodeMark> open_fbx_node(CappedFileWriter& w, std::string_view name, FbxProperties properties) {
  FbxNodeMark mark;
  mark.start = w.offset();
  std::uint8_t header[13] = {};
  header[12] = static_cast<std::uint8_t>(name.size());
  TRY(w.write_all(header, sizeof header));
  TRY(w.write_all(name));
  const std::uint64_t props_start = w.offset();
  for (const auto& p : properties) TRY(write_fbx_property(w, p));
  // Also lets close_fbx_node detect children: anything written after the properties moves the
  // offset past this point.
  mark.props_end = w.offset();
  mark.num_properties = static_cast<std::uint32_t>(properties.size());
  mark.property_list_len = static_cast<std::uint32_t>(mark.props_end - props_start);
  return mark;
}

namespace {

// The end offset is absolute and taken from the current position, so this must run after the
// record's last byte. A record at 27 with a one-letter name and no properties ends at 27 + 13 + 1
// = 41.
Status patch_record(CappedFileWriter& w, const FbxNodeMark& mark) {
  const std::uint32_t fields[3] = {static_cast<std::uint32_t>(w.offset()), mark.num_properties, mark.property_list_len};
  return w.write_at(mark.start, fields, sizeof fields);
}

}  // namespace

// A nested list ends with 13 zero bytes, the size of an empty record header. FbxScope::always
// writes them even when no child followed. Inner nodes must be closed before outer ones, so that
// each end offset covers its whole contents.
Status close_fbx_node(CappedFileWriter& w, const FbxNodeMark& mark, FbxScope scope) {
  if (w.offset() > mark.props_end || scope == FbxScope::always) {
    static constexpr std::uint8_t kNull[13] = {};
    TRY(w.write_all(kNull, sizeof kNull));
  }
  return patch_record(w, mark);
}

// For nodes without children: the header is patched at once and no list terminator is written.
Status write_fbx_node(CappedFileWriter& w, std::string_view name, FbxProperties properties) {
  TRY_ASSIGN(const FbxNodeMark mark, open_fbx_node(w, name, properties));
  return patch_record(w, mark);
}

Status write_fbx_number_row(CappedFileWriter& w, std::string_view name, std::string_view type_name, double value) {
  return write_fbx_node(w, "P",
                        {FbxProperty::string(name), FbxProperty::string(type_name), FbxProperty::string(""),
                         FbxProperty::string("A"), FbxProperty::real64(value)});
}

Status write_fbx_vector_row(CappedFileWriter& w, std::string_view name, std::string_view type_name, const Vec3& value) {
  return write_fbx_node(
      w, "P",
      {FbxProperty::string(name), FbxProperty::string(type_name), FbxProperty::string(""), FbxProperty::string("A"),
       FbxProperty::real64(value[0]), FbxProperty::real64(value[1]), FbxProperty::real64(value[2])});
}

// Joins name and class with the bytes 00 01, so "Cube" and "Model" give 11 bytes. Zero bytes in
// the name are dropped because one could be taken for the start of the separator.
std::string fbx_object_name(std::string_view name, std::string_view class_name) {
  std::string out;
  out.reserve(name.size() + 2 + class_name.size());
  for (char c : name) {
    if (c != '\0') out.push_back(c);
  }
  out.push_back('\0');
  out.push_back('\x01');
  out.append(class_name);
  return out;
}

// Widens each element and keeps the index order; nothing is transposed.
std::array<double, 16> matrix_to_f64(const Mat4& m) {
  std::array<double, 16> out;
  for (std::size_t i = 0; i < 16; ++i) out[i] = m[i];
  return out;
}

Status write_fbx_footer(CappedFileWriter& w) {
  static constexpr std::uint8_t kNull[13] = {};
  // Ends the list of top-level records, so every node must be closed by now.
  TRY(w.write_all(kNull, sizeof kNull));
  static constexpr std::uint8_t kFooterId[16] = {0xfa, 0xbc, 0xab, 0x09, 0xd0, 0xc8, 0xd4, 0x66,
                                                 0xb1, 0x76, 0xfb, 0x83, 0x1c, 0xf7, 0x26, 0x7e};
  TRY(w.write_all(kFooterId, sizeof kFooterId));
  static constexpr std::uint8_t kZeros[120] = {};
  TRY(w.write_all(kZeros, 4));
  // Yields 1 to 16 bytes, never 0: offset 100 needs 12 to reach 112, while an offset already on a
  // 16-byte boundary gets a full 16.
  const std::size_t pad = 16 - static_cast<std::size_t>(w.offset() % 16);
  TRY(w.write_all(kZeros, pad));
  TRY(put<std::uint32_t>(w, 7400));
  TRY(w.write_all(kZeros, 120));
  static constexpr std::uint8_t kTail[16] = {0xf8, 0x5a, 0x8c, 0x6a, 0xde, 0xf5, 0xd9, 0x7e,
                                             0xec, 0xe9, 0x0c, 0xe3, 0x75, 0x8f, 0x29, 0x0b};
  TRY(w.write_all(kTail, sizeof kTail));
  return w.flush();
}

}  // namespace tandrel::native_model
