// The glTF 2.0 document model the GLB reader works on: a prepared GLB parsed into typed records,
// with every cross reference checked to be in range, and accessor reads (dense, sparse,
// normalised integers) over caller-supplied buffer data. Data that cannot be read (a byte range
// outside its buffer) is reported as absent rather than as an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

enum GltfComponent : int {
  kGltfByte = 5120,
  kGltfUnsignedByte = 5121,
  kGltfShort = 5122,
  kGltfUnsignedShort = 5123,
  kGltfUnsignedInt = 5125,
  kGltfFloat = 5126,
};

// Calls `f` with the std::type_identity of the element type a component code stands for and
// returns what it returns; a code no accessor may have gives false without calling it.
template <class Code, class F>
bool visit_component_type(Code component, F&& f) {
  switch (component) {
    case kGltfByte:
      return f(std::type_identity<std::int8_t>{});
    case kGltfUnsignedByte:
      return f(std::type_identity<std::uint8_t>{});
    case kGltfShort:
      return f(std::type_identity<std::int16_t>{});
    case kGltfUnsignedShort:
      return f(std::type_identity<std::uint16_t>{});
    case kGltfUnsignedInt:
      return f(std::type_identity<std::uint32_t>{});
    case kGltfFloat:
      return f(std::type_identity<float>{});
    default:
      return false;
  }
}

struct GltfBuffer {
  std::optional<std::string> uri;
  std::uint64_t byte_length = 0;
};

struct GltfBufferView {
  std::size_t buffer = 0;
  std::uint64_t byte_offset = 0;
  std::uint64_t byte_length = 0;
  std::optional<std::uint64_t> byte_stride;
};

struct GltfSparse {
  std::uint64_t count = 0;
  std::size_t indices_view = 0;
  std::uint64_t indices_offset = 0;
  int indices_component = kGltfUnsignedInt;
  std::size_t values_view = 0;
  std::uint64_t values_offset = 0;
};

struct GltfAccessor {
  std::optional<std::size_t> buffer_view;
  std::uint64_t byte_offset = 0;
  int component = kGltfFloat;
  bool normalized = false;
  std::uint64_t count = 0;
  unsigned components = 1;  // SCALAR 1 ... MAT4 16
  std::string type;         // "SCALAR", "VEC2", ..., "MAT4"
  std::optional<GltfSparse> sparse;
};

struct GltfTextureInfo {
  std::size_t texture = 0;
  std::uint64_t tex_coord = 0;
};

struct GltfMaterial {
  std::vector<std::string> extensions;  // member names of `extensions`
  Vec4 base_color = {1, 1, 1, 1};
  float metallic = 1.0f;
  float roughness = 1.0f;
  Vec3 emissive = {0, 0, 0};
  std::optional<GltfTextureInfo> base_color_texture;
  std::optional<GltfTextureInfo> metallic_roughness_texture;
  std::optional<GltfTextureInfo> normal_texture;
  std::optional<GltfTextureInfo> occlusion_texture;
  std::optional<GltfTextureInfo> emissive_texture;
};

struct GltfTexture {
  std::optional<std::size_t> source;
};

struct GltfImage {
  std::optional<std::size_t> buffer_view;
  std::optional<std::string> uri;
};

using GltfAttributes = std::map<std::string, std::size_t, std::less<>>;

struct GltfPrimitive {
  GltfAttributes attributes;
  std::optional<std::size_t> indices;
  std::optional<std::size_t> material;
  std::uint64_t mode = 4;
  std::vector<GltfAttributes> targets;
};

struct GltfMesh {
  std::vector<GltfPrimitive> primitives;
  std::optional<std::vector<float>> weights;
};

struct GltfNode {
  std::optional<std::string> name;
  std::optional<Mat4> matrix;
  Vec3 translation = {0, 0, 0};
  Vec4 rotation = {0, 0, 0, 1};
  Vec3 scale = {1, 1, 1};
  std::vector<std::size_t> children;
  std::optional<std::size_t> mesh;
  std::optional<std::size_t> skin;
  std::optional<std::vector<float>> weights;
  bool gpu_instancing = false;  // has the EXT_mesh_gpu_instancing extension
};

struct GltfSkin {
  std::optional<std::size_t> inverse_bind_matrices;
  std::vector<std::size_t> joints;
};

enum class GltfInterpolation { linear, step, cubic_spline };
enum class GltfPath { translation, rotation, scale, weights };

struct GltfChannel {
  std::size_t sampler = 0;
  std::optional<std::size_t> node;
  GltfPath path = GltfPath::translation;
};

struct GltfSampler {
  std::size_t input = 0;
  std::size_t output = 0;
  GltfInterpolation interpolation = GltfInterpolation::linear;
};

struct GltfAnimation {
  std::optional<std::string> name;
  std::vector<GltfChannel> channels;
  std::vector<GltfSampler> samplers;
};

struct GltfScene {
  std::vector<std::size_t> nodes;
};

struct GltfDocument {
  std::vector<std::string> extensions_required;
  std::vector<GltfBuffer> buffers;
  std::vector<GltfBufferView> buffer_views;
  std::vector<GltfAccessor> accessors;
  std::vector<GltfMaterial> materials;
  std::vector<GltfTexture> textures;
  std::vector<GltfImage> images;
  std::vector<GltfMesh> meshes;
  std::vector<GltfNode> nodes;
  std::vector<GltfSkin> skins;
  std::vector<GltfAnimation> animations;
  std::vector<GltfScene> scenes;
  std::optional<std::size_t> scene;
  std::optional<std::string_view> bin;  // the GLB's binary chunk, inside the parsed bytes
};

// Parses and validates a GLB; `glb` must outlive the document (the binary chunk is a view).
Result<GltfDocument> parse_gltf_document(std::string_view glb);

// The bytes of each buffer, in document order.
using GltfBufferData = std::span<const std::string_view>;

// Whether the accessor's byte ranges lie inside their buffer data (sparse indices are checked
// only when read).
bool accessor_readable(const GltfDocument& doc, GltfBufferData buffers, std::size_t accessor);

// Reads into `out`, which holds count × components values; false when the data cannot be read.
bool read_accessor_floats_into(const GltfDocument& doc, GltfBufferData buffers, std::size_t accessor, float* out);
bool read_accessor_uints_into(const GltfDocument& doc, GltfBufferData buffers, std::size_t accessor,
                              std::uint32_t* out);

// All components of the accessor's elements as floats (normalised integers mapped to 0..1 or
// -1..1, other integers converted), or nullopt when its data cannot be read.
std::optional<std::vector<float>> read_accessor_floats(const GltfDocument& doc, GltfBufferData buffers,
                                                       std::size_t accessor);
// All components as unsigned integers; only for unsigned integer accessors.
std::optional<std::vector<std::uint32_t>> read_accessor_uints(const GltfDocument& doc, GltfBufferData buffers,
                                                              std::size_t accessor);

}  // namespace tandrel::native_model
