// The binary FBX 7.4 container: header, node records with typed properties and nested records,
// back-patched record headers, and the fixed footer. Records are streamed front to back into a
// CappedFileWriter; the only backwards movement is the 12-byte header patch of each record.
// Array properties that the scene stores in another shape (positions, texture coordinates,
// colours, triangle indices) are converted element by element while being written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "native_model/output_file.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

enum class FbxKind : std::uint8_t {
  String,             // 'S'
  Int32,              // 'I'
  Int64,              // 'L'
  Double,             // 'D'
  Raw,                // 'R'
  Int32Array,         // 'i'
  Int64Array,         // 'l'
  Float32Array,       // 'f'
  Float64Array,       // 'd'
  Vec3Array,          // 'd', x y z widened
  UvArray,            // 'd', u and 1 - v
  ColorArray,         // 'd', RGB sRGB-encoded, A as stored
  PolygonIndexArray,  // 'i', every third index complemented
  Int32Sequence,      // 'i', the integers 0 .. count - 1 (shape indexes), never materialised
};

// A property handed to the writer. It only views the data it writes; the caller keeps it alive
// for the duration of the call.
struct FbxProperty {
  FbxKind kind = FbxKind::Int32;
  std::int64_t integer = 0;  // Int32, Int64, and the count of Int32Sequence
  double real = 0.0;
  const void* data = nullptr;  // strings, raw bytes and arrays
  std::size_t size = 0;        // bytes for String/Raw, elements for arrays

  static FbxProperty string(std::string_view s) { return {FbxKind::String, 0, 0.0, s.data(), s.size()}; }
  static FbxProperty int32(std::int32_t v) { return {FbxKind::Int32, v, 0.0, nullptr, 0}; }
  static FbxProperty int64(std::int64_t v) { return {FbxKind::Int64, v, 0.0, nullptr, 0}; }
  static FbxProperty real64(double v) { return {FbxKind::Double, 0, v, nullptr, 0}; }
  static FbxProperty raw(std::span<const std::uint8_t> b) { return {FbxKind::Raw, 0, 0.0, b.data(), b.size()}; }
  static FbxProperty int32_array(std::span<const std::int32_t> a) {
    return {FbxKind::Int32Array, 0, 0.0, a.data(), a.size()};
  }
  static FbxProperty int64_array(std::span<const std::int64_t> a) {
    return {FbxKind::Int64Array, 0, 0.0, a.data(), a.size()};
  }
  static FbxProperty float32_array(std::span<const float> a) {
    return {FbxKind::Float32Array, 0, 0.0, a.data(), a.size()};
  }
  static FbxProperty float64_array(std::span<const double> a) {
    return {FbxKind::Float64Array, 0, 0.0, a.data(), a.size()};
  }
  static FbxProperty vec3_array(std::span<const Vec3> a) { return {FbxKind::Vec3Array, 0, 0.0, a.data(), a.size()}; }
  static FbxProperty uv_array(std::span<const Vec2> a) { return {FbxKind::UvArray, 0, 0.0, a.data(), a.size()}; }
  static FbxProperty color_array(std::span<const Vec4> a) { return {FbxKind::ColorArray, 0, 0.0, a.data(), a.size()}; }
  static FbxProperty polygon_index_array(std::span<const std::uint32_t> a) {
    return {FbxKind::PolygonIndexArray, 0, 0.0, a.data(), a.size()};
  }
  static FbxProperty int32_sequence(std::size_t count) {
    return {FbxKind::Int32Sequence, static_cast<std::int64_t>(count), 0.0, nullptr, count};
  }
};

using FbxProperties = std::span<const FbxProperty>;

// The state of an open record.
struct FbxNodeMark {
  std::uint64_t start = 0;
  std::uint64_t props_end = 0;
  std::uint32_t num_properties = 0;
  std::uint32_t property_list_len = 0;
};

Status write_fbx_header(CappedFileWriter& w);
Status write_fbx_property(CappedFileWriter& w, const FbxProperty& p);
Result<FbxNodeMark> open_fbx_node(CappedFileWriter& w, std::string_view name, FbxProperties properties = {});
// Whether a record with nothing nested still gets its (empty) nested list and null record.
enum class FbxScope { as_written, always };
// Writes the null record when something was nested (or `scope` is always), then patches the
// record header.
Status close_fbx_node(CappedFileWriter& w, const FbxNodeMark& mark, FbxScope scope = FbxScope::as_written);
// A complete record without nested records (never a null record).
Status write_fbx_node(CappedFileWriter& w, std::string_view name, FbxProperties properties = {});
inline Status write_fbx_node(CappedFileWriter& w, std::string_view name,
                             std::initializer_list<FbxProperty> properties) {
  return write_fbx_node(w, name, FbxProperties(properties.begin(), properties.size()));
}
inline Result<FbxNodeMark> open_fbx_node(CappedFileWriter& w, std::string_view name,
                                         std::initializer_list<FbxProperty> properties) {
  return open_fbx_node(w, name, FbxProperties(properties.begin(), properties.size()));
}
// The property row P: name, type_name, "", "A", Double value.
Status write_fbx_number_row(CappedFileWriter& w, std::string_view name, std::string_view type_name, double value);
// The property row P: name, type_name, "", "A", then the three components as Double.
Status write_fbx_vector_row(CappedFileWriter& w, std::string_view name, std::string_view type_name, const Vec3& value);
// `name` without NUL bytes, then 0x00 0x01, then `class_name`.
std::string fbx_object_name(std::string_view name, std::string_view class_name);
std::array<double, 16> matrix_to_f64(const Mat4& m);
// The null record closing the top-level list, the footer, and a flush.
Status write_fbx_footer(CappedFileWriter& w);

}  // namespace tandrel::native_model
