/*
 * Removes two kinds of geometry compression from a GLB so that later stages see ordinary buffer
 * views and accessors. For meshopt, each compressed view is decoded to the end of a shared working
 * binary and the view is pointed at the result. For Draco, the whole container is split, its
 * buffers are joined into one binary, every compressed primitive gets new accessors over data
 * appended there, and the GLB is rebuilt. Both paths align appended data to 4 bytes, check sizes
 * against the converter's limits, and delete the extension from the JSON once its data is decoded.
 */
#include "native_model/glb_compression.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include <draco/compression/decode.h>
#include <draco/mesh/mesh.h>
#include <meshoptimizer.h>
#include <nlohmann/json.hpp>

#include "native_model/glb_prepare.hpp"
#include "native_model/gltf_document.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

using nlohmann::json;

namespace {

// The names in the file are parsed into these enums before any decoding, so an unknown mode or
// filter is refused without touching the output.
enum class MeshoptMode { attributes, triangles, indices };
enum class MeshoptFilter { none, octahedral, quaternion, exponential, color };

// The COLOR filter stores YCoCg colours whose alpha carries the quantization scale in its top
// set bit; the installed meshoptimizer predates it, so it is decoded here.
template <class T>
void decode_filter_color(T* data, std::size_t count) {
  using Signed = std::make_signed_t<T>;
  // 255 for 8-bit and 65535 for 16-bit components. The shift needs T to be narrower than 32 bits.
  const float max = static_cast<float>((1u << (sizeof(T) * 8)) - 1);
  for (std::size_t i = 0; i < count; ++i) {
    T* px = data + i * 4;
    // The shifts copy the top set bit into every lower bit, giving the largest value at the stored
    // precision. An alpha of 45 (101101 in binary) gives 63.
    int as = px[3];
    as |= as >> 1;
    as |= as >> 2;
    as |= as >> 4;
    as |= as >> 8;
    int y = px[0];
    // The two chroma values are signed although the storage is unsigned: a byte of 240 means -16.
    int co = static_cast<Signed>(px[1]);
    int cg = static_cast<Signed>(px[2]);
    // Worked through: y = 100, co = 20 and cg = -10 give r = 130, g = 90 and b = 90.
    int r = y + co - cg;
    int g = y + cg;
    int b = y - co - cg;
    int a = px[3];
    // Drops the marker bit and repeats the lowest bit to fill the gap. For 45 with as = 63: 90 &
    // 63 = 26, and the low bit makes it 27, which scales to 27 * 255 / 63, or 109 after rounding.
    a = ((a << 1) & as) | (a & 1);
    // A zero alpha has no marker bit, so the scale becomes 0 instead of a division by zero, and
    // the whole pixel decodes to zero.
    float ss = as == 0 ? 0.0f : max / static_cast<float>(as);
    auto round = [&](int v) {
      // Adding 0.5 rounds positive values to the nearest integer; the clamp then catches chroma
      // sums that fall below 0 or above the maximum.
      int q = static_cast<int>(static_cast<float>(v) * ss + 0.5f);
      return static_cast<T>(std::clamp(q, 0, static_cast<int>(max)));
    };
    px[0] = round(r);
    px[1] = round(g);
    px[2] = round(b);
    px[3] = round(a);
  }
}

Result<MeshoptMode> parse_mode(std::string_view mode) {
  if (mode == "ATTRIBUTES") return MeshoptMode::attributes;
  if (mode == "TRIANGLES") return MeshoptMode::triangles;
  if (mode == "INDICES") return MeshoptMode::indices;
  return Error("unknown meshopt mode " + std::string(mode));
}

Result<MeshoptFilter> parse_filter(std::string_view filter) {
  if (filter == "NONE") return MeshoptFilter::none;
  if (filter == "OCTAHEDRAL") return MeshoptFilter::octahedral;
  if (filter == "QUATERNION") return MeshoptFilter::quaternion;
  if (filter == "EXPONENTIAL") return MeshoptFilter::exponential;
  if (filter == "COLOR") return MeshoptFilter::color;
  return Error("unknown meshopt filter " + std::string(filter));
}

// Returns false both when the key is absent and when json_uint rejects the value, so callers
// cannot tell the two apart. Optional fields need a default from the caller.
bool read_uint(const json& obj, const char* key, std::uint64_t& out) {
  auto it = obj.find(key);
  return it != obj.end() && json_uint(*it, out);
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
std::size_t align4(std::size_t n) { return (n + 3) / 4 * 4; }

}  // namespace

// Decodes one stream into `out` and then runs its filter in place. The caller must supply at least
// count * stride bytes, because the library is given only the pointer and these two numbers.
Status decode_meshopt_stream(std::span<unsigned char> out, std::size_t count, std::size_t stride,
                             std::string_view compressed, std::string_view mode_name, std::string_view filter_name) {
  TRY_ASSIGN(MeshoptMode mode, parse_mode(mode_name));
  TRY_ASSIGN(MeshoptFilter filter, parse_filter(filter_name));
  // The library asserts on these preconditions instead of reporting them, so they are checked
  // before it is called.
  if (mode == MeshoptMode::attributes) {
    if (stride == 0 || stride % 4 != 0 || stride > 256) {
      return Error("meshopt ATTRIBUTES stride must be a multiple of 4 up to 256");
    }
  } else {
    // Index output is 16-bit or 32-bit, so the stride is the size of one index. Filters rework
    // vertex components and have no meaning for indices.
    if (stride != 2 && stride != 4) return Error("meshopt index stride must be 2 or 4");
    if (filter != MeshoptFilter::none) return Error("meshopt filter requires mode ATTRIBUTES");
    if (mode == MeshoptMode::triangles && count % 3 != 0) {
      return Error("meshopt TRIANGLES count must be a multiple of 3");
    }
  }
  // Each filter works on elements of fixed layout: four 8-bit or four 16-bit components for
  // octahedral and color, four 16-bit ones for quaternion. Exponential works on 32-bit words,
  // which the multiple-of-4 check above already covers.
  switch (filter) {
    case MeshoptFilter::none:
    case MeshoptFilter::exponential:
      break;
    case MeshoptFilter::octahedral:
      if (stride != 4 && stride != 8) return Error("meshopt OCTAHEDRAL filter requires stride 4 or 8");
      break;
    case MeshoptFilter::quaternion:
      if (stride != 8) return Error("meshopt QUATERNION filter requires stride 8");
      break;
    case MeshoptFilter::color:
      if (stride != 4 && stride != 8) return Error("meshopt COLOR filter requires stride 4 or 8");
      break;
  }

  // Must succeed before the first meshopt call below; a failure here becomes an ordinary error for
  // the caller.
  if (!open_meshopt_library()) return Error("cannot load the meshopt decoder library");
  const auto* src = reinterpret_cast<const unsigned char*>(compressed.data());
  int rc = 0;
  switch (mode) {
    case MeshoptMode::attributes:
      rc = meshopt_decodeVertexBuffer(out.data(), count, stride, src, compressed.size());
      break;
    case MeshoptMode::triangles:
      rc = meshopt_decodeIndexBuffer(out.data(), count, stride, src, compressed.size());
      break;
    case MeshoptMode::indices:
      rc = meshopt_decodeIndexSequence(out.data(), count, stride, src, compressed.size());
      break;
  }
  // A failed decode returns before the filter step, so no filter runs over incomplete data.
  if (rc != 0) return Error("malformed meshopt stream (error " + std::to_string(rc) + ")");
  switch (filter) {
    case MeshoptFilter::none:
      break;
    case MeshoptFilter::octahedral:
      meshopt_decodeFilterOct(out.data(), count, stride);
      break;
    case MeshoptFilter::quaternion:
      meshopt_decodeFilterQuat(out.data(), count, stride);
      break;
    case MeshoptFilter::exponential:
      meshopt_decodeFilterExp(out.data(), count, stride);
      break;
    case MeshoptFilter::color:
      // Stride 4 means four 8-bit components and selects the byte version of the template; stride
      // 8 is read as four 16-bit components.
      if (stride == 4) {
        decode_filter_color(out.data(), count);
      } else {
        decode_filter_color(reinterpret_cast<std::uint16_t*>(out.data()), count);
      }
      break;
  }
  return ok_status();
}

// Decodes every view that carries the meshopt extension, appending to `working_binary` and editing
// `root` to match. The result tells whether any view was decoded. After an error, both may already
// be partly changed, so the caller must not go on using them.
Result<bool> decode_meshopt_views(json& root, std::string& working_binary,
                                  std::span<const std::string_view> buffer_data) {
  bool changed = false;
  auto views = root.find("bufferViews");
  if (views != root.end() && views->is_array()) {
    // One allocation for all decoded views (within the quota), instead of regrowing the binary
    // and copying it once per view.
    std::uint64_t planned = working_binary.size();
    // This pass only estimates the final size. Malformed entries are skipped without an error
    // because the decoding loop below reports them.
    for (const auto& view : *views) {
      auto exts = view.is_object() ? view.find("extensions") : view.end();
      if (!view.is_object() || exts == view.end() || !exts->is_object()) continue;
      auto ext = exts->find("EXT_meshopt_compression");
      std::uint64_t count = 0;
      std::uint64_t stride = 0;
      std::uint64_t bytes = 0;
      if (ext == exts->end() || !ext->is_object() || !read_uint(*ext, "count", count) ||
          !read_uint(*ext, "byteStride", stride) || __builtin_mul_overflow(count, stride, &bytes)) {
        continue;
      }
      // Each view and the running total are capped, so huge declared counts cannot inflate the
      // reservation or overflow the sum. A binary of 10 bytes and a view of 100 bytes plan for 12
      // + 100 = 112.
      planned =
          std::min<std::uint64_t>(align4(planned) + std::min<std::uint64_t>(bytes, ConverterLimits::meshopt_view_bytes),
                                  ConverterLimits::decoded_binary_bytes);
    }
    working_binary.reserve(planned);
    for (auto& view : *views) {
      if (!view.is_object()) continue;
      auto exts = view.find("extensions");
      if (exts == view.end() || !exts->is_object()) continue;
      auto found = exts->find("EXT_meshopt_compression");
      // A null extension counts as absent, while any other non-object value is an error.
      if (found == exts->end() || found->is_null()) continue;
      const json ext = *found;
      if (!ext.is_object()) return Error("meshopt count");
      std::uint64_t count = 0;
      std::uint64_t stride = 0;
      std::uint64_t buffer = 0;
      std::uint64_t offset = 0;
      std::uint64_t length = 0;
      if (!read_uint(ext, "count", count)) return Error("meshopt count");
      if (!read_uint(ext, "byteStride", stride)) return Error("meshopt stride");
      std::uint64_t decoded = 0;
      // The overflow test comes first, because a wrapped product could look small enough to pass
      // the limit.
      if (__builtin_mul_overflow(count, stride, &decoded) || decoded > ConverterLimits::meshopt_view_bytes) {
        return Error(std::string(ConverterLimits::meshopt_view_bytes_message));
      }
      // The extension names its own source buffer and range, which are separate from the buffer
      // and offset of the view around it.
      if (!read_uint(ext, "buffer", buffer)) return Error("meshopt buffer");
      if (buffer >= buffer_data.size()) return Error("meshopt buffer index");
      if (!read_uint(ext, "byteOffset", offset)) offset = 0;
      if (!read_uint(ext, "byteLength", length)) return Error("meshopt length");
      std::uint64_t end = 0;
      // Checked before the comparison with the buffer size, since a wrapped end would appear to be
      // in range.
      if (__builtin_add_overflow(offset, length, &end)) return Error("meshopt overflow");
      std::string_view data = buffer_data[buffer];
      if (end > data.size()) return Error("meshopt range");
      auto mode = ext.find("mode");
      if (mode == ext.end() || !mode->is_string()) return Error("meshopt mode");
      auto filter_it = ext.find("filter");
      std::string filter =
          (filter_it != ext.end() && filter_it->is_string()) ? filter_it->get<std::string>() : std::string("NONE");

      std::size_t at = align4(working_binary.size());
      // The working binary's quota is checked before the output is allocated, so a file cannot
      // make the converter allocate beyond it.
      if (at + decoded > ConverterLimits::decoded_binary_bytes) {
        return Error(std::string(ConverterLimits::decoded_binary_bytes_message));
      }
      working_binary.resize(at + decoded, '\0');
      // The span is taken after the resize, because growing the string may move its storage.
      std::span<unsigned char> out(reinterpret_cast<unsigned char*>(working_binary.data()) + at, decoded);
      TRY(decode_meshopt_stream(out, count, stride, data.substr(offset, length), mode->get_ref<const std::string&>(),
                                filter));
      // The decoded bytes live in the working binary, which is buffer 0 of the edited document.
      // The view's own byteStride is not touched.
      view["buffer"] = 0;
      view["byteOffset"] = at;
      view["byteLength"] = decoded;
      exts->erase("EXT_meshopt_compression");
      changed = true;
    }
  }
  if (changed) {
    // Buffer 0 has grown, so its declared length must follow. Its uri goes away because the data
    // is now held in the binary itself.
    auto buffers = root.find("buffers");
    if (buffers != root.end() && buffers->is_array() && !buffers->empty() && (*buffers)[0].is_object()) {
      (*buffers)[0]["byteLength"] = working_binary.size();
      (*buffers)[0].erase("uri");
    }
    // The names are removed only after at least one view was decoded; a document without such
    // views keeps its lists as they were.
    remove_extension_name(root, "extensionsRequired", "EXT_meshopt_compression");
    remove_extension_name(root, "extensionsUsed", "EXT_meshopt_compression");
  }
  return changed;
}

namespace {

// Copies one decoded Draco attribute into `out` as `count` elements of `components` values of
// the accessor's component type, in point order.
template <class T>
constexpr draco::DataType draco_type_of() {
  // Maps a C++ component type to the Draco type that has the same memory layout. A type not listed
  // falls through to 32-bit float.
  if constexpr (std::is_same_v<T, std::int8_t>) return draco::DT_INT8;
  if constexpr (std::is_same_v<T, std::uint8_t>) return draco::DT_UINT8;
  if constexpr (std::is_same_v<T, std::int16_t>) return draco::DT_INT16;
  if constexpr (std::is_same_v<T, std::uint16_t>) return draco::DT_UINT16;
  if constexpr (std::is_same_v<T, std::uint32_t>) return draco::DT_UINT32;
  return draco::DT_FLOAT32;
}

// Appends points * components values to `out`. Matching layouts are copied in one block, others
// are converted point by point. The caller aligns `out` beforehand and keeps components at 4 or
// less, the size of the local buffer.
template <class T>
Status write_draco_attribute(const draco::PointAttribute& attr, std::size_t points, unsigned components,
                             std::string& out) {
  std::size_t bytes = points * components * sizeof(T);
  std::size_t at = out.size();
  out.resize(at + bytes);
  char* dst = out.data() + at;
  constexpr draco::DataType kType = draco_type_of<T>();
  // A block copy is right only if points map one to one to values, the type and component count
  // agree, the values are tightly packed, and there are enough of them. If one condition fails,
  // the slower loop gives the same layout.
  if (attr.is_mapping_identity() && attr.data_type() == kType && attr.num_components() == components &&
      static_cast<std::size_t>(attr.byte_stride()) == components * sizeof(T) && attr.size() >= points) {
    // With no points there may be no value to take the address of, so the copy is skipped.
    if (bytes > 0) std::memcpy(dst, attr.GetAddress(draco::AttributeValueIndex(0)), bytes);
    return ok_status();
  }
  T value[4] = {};
  for (std::size_t p = 0; p < points; ++p) {
    // Several points can share one stored value, so the value index has to be looked up for each
    // point. Shared values are written out repeatedly, once per point.
    auto avi = attr.mapped_index(draco::PointIndex(static_cast<std::uint32_t>(p)));
    if (avi.value() >= attr.size() || !attr.ConvertValue<T>(avi, static_cast<std::int8_t>(components), value)) {
      return Error("Draco attribute value cannot be converted");
    }
    // Copied as bytes, so the destination needs no particular alignment for T.
    std::memcpy(dst + p * components * sizeof(T), value, components * sizeof(T));
  }
  return ok_status();
}

// Returns 0 for matrix types and for anything that is not a known string; the caller treats 0 as
// an invalid accessor.
unsigned components_of(const json& type) {
  if (!type.is_string()) return 0;
  const auto& t = type.get_ref<const std::string&>();
  if (t == "SCALAR") return 1;
  if (t == "VEC2") return 2;
  if (t == "VEC3") return 3;
  if (t == "VEC4") return 4;
  return 0;
}

}  // namespace

// Returns a rebuilt GLB in which no primitive depends on Draco. Errors carry one of two contexts,
// which separate reading and decoding from writing the result out as accessors.
Result<std::string> decode_draco_primitives(std::string_view glb) {
  auto decode_error = [](Error e) { return std::move(e).context("decode compressed GLB"); };
  auto materialize_error = [](Error e) { return std::move(e).context("materialize Draco geometry"); };

  auto chunks = split_glb(glb);
  if (!chunks) return decode_error(std::move(chunks).error());
  auto parsed = parse_model_json(chunks->json);
  if (!parsed) return decode_error(std::move(parsed).error());
  json root = std::move(parsed).value();
  if (!root.is_object()) return decode_error(Error("glTF document is not an object"));

  // Buffer data: the binary chunk for a buffer without uri, a data URI decoded; nothing else is
  // ever read.
  std::vector<std::string> decoded_uris;
  std::vector<std::string_view> buffers;
  auto buffers_it = root.find("buffers");
  if (buffers_it == root.end() || !buffers_it->is_array()) return decode_error(Error("missing buffers"));
  // The views in `buffers` point into these strings. Without the reservation a reallocation would
  // move the strings, and views of short ones, which are stored inside the string object, would
  // dangle.
  decoded_uris.reserve(buffers_it->size());
  std::uint64_t total = 0;
  for (const auto& b : *buffers_it) {
    auto uri = b.is_object() ? b.find("uri") : b.end();
    if (b.is_object() && uri != b.end() && uri->is_string()) {
      const auto& text = uri->get_ref<const std::string&>();
      if (!text.starts_with("data:")) return decode_error(Error("External resource denied: " + text));
      auto bytes = decode_data_uri(text);
      if (!bytes) return decode_error(std::move(bytes).error());
      decoded_uris.push_back(std::move(bytes).value());
      buffers.push_back(decoded_uris.back());
    } else {
      // A buffer without a uri uses the binary chunk, or an empty range if the container has none.
      buffers.push_back(chunks->bin.value_or(std::string_view()));
    }
    // The limit covers the sum of all buffers, so many small data URIs count together.
    total += buffers.back().size();
    if (total > ConverterLimits::draco_buffer_bytes) {
      return decode_error(
          Error("glTF buffer data exceeds " + std::to_string(ConverterLimits::draco_buffer_bytes) + " bytes"));
    }
  }

  auto views = root.find("bufferViews");
  auto accessors = root.find("accessors");
  // One binary chunk: every buffer in order, each at a multiple of 4, then the decoded geometry.
  std::string binary;
  std::vector<std::size_t> base;
  base.reserve(buffers.size());
  // Buffers of 5 and 8 bytes get bases 0 and 8, with three zero bytes between them, and the joined
  // binary is 16 bytes long.
  for (auto b : buffers) {
    binary.resize(align4(binary.size()), '\0');
    base.push_back(binary.size());
    binary.append(b);
  }
  if (views != root.end() && views->is_array()) {
    for (auto& view : *views) {
      std::uint64_t buffer = 0;
      if (!view.is_object() || !read_uint(view, "buffer", buffer) || buffer >= base.size()) continue;
      std::uint64_t offset = 0;
      read_uint(view, "byteOffset", offset);
      view["buffer"] = 0;
      view["byteOffset"] = offset + base[buffer];
    }
  }

  // Appends a view over the joined binary and returns its index. `views` must be an existing
  // array, which materialize checks before its first call.
  auto add_view = [&](std::size_t at, std::size_t length) {
    std::size_t index = views->size();
    views->push_back(json{{"buffer", 0}, {"byteOffset", at}, {"byteLength", length}});
    return index;
  };

  // Decoded geometry becomes new accessors over new views at the end of the binary; the old
  // accessors are left for the compaction that follows.
  auto materialize = [&](json& prim, const draco::Mesh& dmesh) -> Status {
    if (views == root.end() || !views->is_array()) return materialize_error(Error("missing buffer views"));
    if (accessors == root.end() || !accessors->is_array()) return materialize_error(Error("missing accessors"));
    const json ext = prim["extensions"]["KHR_draco_mesh_compression"];
    auto attrs = ext.find("attributes");
    auto prim_attrs = prim.find("attributes");
    if (attrs == ext.end() || !attrs->is_object() || prim_attrs == prim.end() || !prim_attrs->is_object()) {
      return materialize_error(Error("Draco primitive has no attributes"));
    }
    std::size_t points = dmesh.num_points();
    // Only the attributes named by the extension are replaced. Others on the primitive keep the
    // accessors they had.
    for (auto& [semantic, id] : attrs->items()) {
      std::uint64_t unique_id = 0;
      if (!json_uint(id, unique_id) || unique_id > 0xFFFFFFFFu) {
        return materialize_error(Error("invalid Draco attribute id"));
      }
      // The id in the extension is the attribute's unique id, not its position in the mesh, so the
      // lookup must go by id.
      const draco::PointAttribute* attr = dmesh.GetAttributeByUniqueId(static_cast<std::uint32_t>(unique_id));
      if (attr == nullptr) {
        return materialize_error(Error("Draco attribute " + semantic + " not found in the geometry"));
      }
      auto acc_ref = prim_attrs->find(semantic);
      std::uint64_t acc_index = 0;
      if (acc_ref == prim_attrs->end() || !json_uint(*acc_ref, acc_index) || acc_index >= accessors->size() ||
          !(*accessors)[acc_index].is_object()) {
        return materialize_error(Error("Draco attribute " + semantic + " has no accessor"));
      }
      // Works on a copy: other primitives may share the original accessor, and the push_back below
      // can move the array's elements. Fields such as normalized, min and max carry over with the
      // copy.
      json accessor = (*accessors)[acc_index];
      unsigned components = components_of(accessor.value("type", json()));
      std::uint64_t component_type = 0;
      if (components == 0 || !read_uint(accessor, "componentType", component_type)) {
        return materialize_error(Error("invalid accessor for Draco attribute " + semantic));
      }
      binary.resize(align4(binary.size()), '\0');
      std::size_t at = binary.size();
      // Types 5120 and 5121 take one byte, 5122 and 5123 two, and the rest four. A hundred VEC3
      // float points come to 100 * 3 * 4 = 1200 bytes, checked before the binary grows. An
      // unsupported type is refused by the visitor below.
      unsigned size = component_type == 5120 || component_type == 5121 ? 1 : component_type <= 5123 ? 2 : 4;
      if (at + static_cast<std::uint64_t>(points) * components * size > ConverterLimits::rebuilt_glb_bytes) {
        return materialize_error(Error(std::string(ConverterLimits::rebuilt_glb_bytes_message)));
      }
      Status written = ok_status();
      // The callback can only return a bool, so the write status travels through `written`. Since
      // it returns true even when the write fails, a false result stands for an unsupported type.
      const bool known = visit_component_type(component_type, [&](auto element) {
        written = write_draco_attribute<typename decltype(element)::type>(*attr, points, components, binary);
        return true;
      });
      if (!known) written = Error("unsupported component type for Draco attribute " + semantic);
      if (!written) return materialize_error(std::move(written).error());
      // The new data starts at the beginning of its own view and is complete, so an old offset or
      // sparse override would corrupt it.
      accessor.erase("byteOffset");
      accessor.erase("sparse");
      accessor["bufferView"] = add_view(at, binary.size() - at);
      accessor["count"] = points;
      *acc_ref = accessors->size();
      accessors->push_back(std::move(accessor));
    }

    binary.resize(align4(binary.size()), '\0');
    std::size_t at = binary.size();
    std::size_t faces = dmesh.num_faces();
    // Each triangle takes 12 bytes: three 32-bit indices.
    if (at + static_cast<std::uint64_t>(faces) * 12 > ConverterLimits::rebuilt_glb_bytes) {
      return materialize_error(Error(std::string(ConverterLimits::rebuilt_glb_bytes_message)));
    }
    binary.resize(at + faces * 12);
    char* idx = binary.data() + at;
    for (std::size_t f = 0; f < faces; ++f) {
      // Face corners are point indices, and the attributes above were written in point order, so
      // the two match without any remapping.
      const auto& face = dmesh.face(draco::FaceIndex(static_cast<std::uint32_t>(f)));
      std::uint32_t corners[3] = {face[0].value(), face[1].value(), face[2].value()};
      std::memcpy(idx + f * 12, corners, 12);
    }
    // Component type 5125 is unsigned 32-bit, the width written above whatever the original index
    // accessor used.
    json indices{
        {"bufferView", add_view(at, faces * 12)}, {"componentType", 5125}, {"count", faces * 3}, {"type", "SCALAR"}};
    prim["indices"] = accessors->size();
    accessors->push_back(std::move(indices));

    // With its extension entry gone the primitive reads as a plain one. An extensions object left
    // empty is removed as well.
    json& exts = prim["extensions"];
    exts.erase("KHR_draco_mesh_compression");
    if (exts.empty()) prim.erase("extensions");
    return ok_status();
  };

  for (json& mesh : array_member(root, "meshes")) {
    for (json& prim : array_member(mesh, "primitives")) {
      auto exts = prim.is_object() ? prim.find("extensions") : prim.end();
      if (!prim.is_object() || exts == prim.end() || !exts->is_object()) continue;
      auto ext = exts->find("KHR_draco_mesh_compression");
      // Primitives without the extension, or with a null one, pass through unchanged.
      if (ext == exts->end() || ext->is_null()) continue;
      std::uint64_t view_index = 0;
      if (!ext->is_object() || !read_uint(*ext, "bufferView", view_index) || views == root.end() ||
          !views->is_array() || view_index >= views->size() || !(*views)[view_index].is_object()) {
        return decode_error(Error("invalid Draco buffer view"));
      }
      const json& view = (*views)[view_index];
      std::uint64_t buffer = 0;
      std::uint64_t offset = 0;
      std::uint64_t length = 0;
      if (!read_uint(view, "buffer", buffer) || buffer >= buffers.size() || !read_uint(view, "byteLength", length)) {
        return decode_error(Error("invalid Draco buffer view"));
      }
      read_uint(view, "byteOffset", offset);
      if (offset > buffers[buffer].size() || length > buffers[buffer].size() - offset) {
        return decode_error(Error("Draco buffer view outside its buffer"));
      }
      // Limits the compressed input handed to the decoder; the decoded result has its own point
      // and face limits below.
      if (length > ConverterLimits::draco_geometry_bytes) {
        return decode_error(
            Error("Draco geometry exceeds " + std::to_string(ConverterLimits::draco_geometry_bytes) + " bytes"));
      }
      draco::DecoderBuffer in;
      in.Init(buffers[buffer].data() + offset, length);
      draco::Decoder decoder;
      auto mesh_or = decoder.DecodeMeshFromBuffer(&in);
      if (!mesh_or.ok()) return decode_error(Error(mesh_or.status().error_msg_string()));
      std::unique_ptr<draco::Mesh> dmesh = std::move(mesh_or).value();
      // The point and face counts are known only after decoding. They are checked here, before
      // materialize expands every point and face into the binary.
      if (dmesh->num_points() > ConverterLimits::draco_points) {
        return decode_error(
            Error("Draco geometry exceeds " + std::to_string(ConverterLimits::draco_points) + " points"));
      }
      if (dmesh->num_faces() > ConverterLimits::draco_faces) {
        return decode_error(Error("Draco geometry exceeds " + std::to_string(ConverterLimits::draco_faces) + " faces"));
      }
      // Errors from materialize already carry their own context, so they are passed on without
      // another.
      TRY(materialize(prim, *dmesh));
    }
  }

  remove_extension_name(root, "extensionsUsed", "KHR_draco_mesh_compression");
  remove_extension_name(root, "extensionsRequired", "KHR_draco_mesh_compression");
  // All former buffers are now parts of one, so a single entry with the final size replaces the
  // list. It has to be written last, after the binary has stopped growing.
  root["buffers"] = json::array({json{{"byteLength", binary.size()}}});
  return rebuild_glb(root, binary);
}

}  // namespace tandrel::native_model
