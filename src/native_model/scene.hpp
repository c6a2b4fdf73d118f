// The in-memory scene of one model conversion: exactly one reader (GLB or FBX input) fills it and
// exactly one writer (FBX document or OBJ/MTL) reads it. Every cross reference is a zero-based
// index into the scene's own lists, so the scene can be moved around freely and owns everything.
//
// Units and conventions: lengths in metres; colours linear-light; matrices 4x4 f32 column-major
// acting on column vectors (translation in column 3); texture coordinates with (0, 0) at the top
// left and v growing downward.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tandrel::native_model {

using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;
using Joints4 = std::array<std::uint16_t, 4>;
// 16 floats, column by column: element (row r, column c) is m[c * 4 + r].
using Mat4 = std::array<float, 16>;

inline constexpr Mat4 kIdentityMatrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// One transform node. `world` is parent world · `local`, identity until the reader computes it.
struct SceneNode {
  std::optional<std::uint32_t> parent;
  Mat4 local = kIdentityMatrix;
  Mat4 world = kIdentityMatrix;
  std::string name;
  // A joint of some skin; the FBX writer makes it a "LimbNode", every other node a "Null".
  bool is_joint = false;
};

// One indexed triangle list drawn with one material. Per-vertex lists are either empty or exactly
// as long as `positions`.
struct SceneMesh {
  std::uint32_t node = 0;
  std::uint32_t material = 0;
  std::optional<std::uint32_t> skin;
  std::vector<Vec3> positions;
  std::vector<Vec3> normals;
  std::vector<Vec2> uv0;
  std::vector<Vec4> colors;            // linear RGBA
  std::vector<std::uint32_t> indices;  // three per triangle
  // Four influence slots per vertex, indexing the skin's `joints`. May be present without a skin
  // (a GLB primitive can carry them); writers use them only when `skin` is set.
  std::vector<Joints4> joints;
  std::vector<Vec4> weights;
  // Morph target t is (morph_positions[t], morph_normals[t], morph_weights[t]); the three lists
  // always have the same length. A target without normal deltas keeps an empty normals entry.
  std::vector<std::vector<Vec3>> morph_positions;
  std::vector<std::vector<Vec3>> morph_normals;
  std::vector<float> morph_weights;  // default weights, 0..1

  std::size_t triangle_count() const { return indices.size() / 3; }
  std::size_t morph_target_count() const { return morph_positions.size(); }
};

// The six material inputs, in their fixed order. Their keys are the MTL statement names.
enum class TextureSlot : std::uint8_t { map_Kd, map_Pr, map_Pm, norm, map_AO, map_Ke };
inline constexpr std::size_t kTextureSlotCount = 6;
inline constexpr std::array<TextureSlot, kTextureSlotCount> kTextureSlots = {TextureSlot::map_Kd, TextureSlot::map_Pr,
                                                                             TextureSlot::map_Pm, TextureSlot::norm,
                                                                             TextureSlot::map_AO, TextureSlot::map_Ke};
// "map_Kd", "map_Pr", "map_Pm", "norm", "map_AO" or "map_Ke".
std::string_view texture_slot_key(TextureSlot slot);

// One texture image of a material, already re-encoded as a complete PNG file.
struct SceneTexture {
  std::vector<std::uint8_t> png;
  TextureSlot slot = TextureSlot::map_Kd;
};

struct SceneMaterial {
  std::vector<SceneTexture> textures;  // at most one per slot, in slot order
  Vec4 base_color = {1, 1, 1, 1};      // linear RGB and opacity
  float roughness = 1.0f;
  float metallic = 0.0f;
  Vec3 emissive = {0, 0, 0};

  const SceneTexture* texture(TextureSlot slot) const;
};

struct SceneSkin {
  std::vector<std::uint32_t> joints;        // node indices
  std::vector<Mat4> inverse_bind_matrices;  // one per joint, same order
};

// The FBX property an animation channel drives.
enum class AnimatedProperty : std::uint8_t { translation, rotation, scaling, deform_percent };
// "Lcl Translation", "Lcl Rotation", "Lcl Scaling" or "DeformPercent".
std::string_view animated_property_name(AnimatedProperty property);

// The keys driving one property of one node. Key values are stored flat, `components` floats per
// key in the order of `times` (one allocation per channel rather than one per key): three (X, Y,
// Z) for the transform properties, one per morph target of the target's meshes for
// DeformPercent. Values are already in FBX units: scene units, Euler degrees (unwrapped key to
// key), scale factors, or morph weights in percent.
struct AnimationChannel {
  std::vector<float> times;  // seconds
  std::vector<float> values;
  std::uint32_t components = 3;
  AnimatedProperty property = AnimatedProperty::translation;
  std::uint32_t target = 0;  // node index
  bool step = false;         // hold each key until the next instead of interpolating linearly

  std::size_t key_count() const { return times.size(); }
  std::span<const float> key_values(std::size_t key) const {
    return std::span<const float>(values).subspan(key * components, components);
  }
};

struct SceneAnimation {
  std::string name;
  std::vector<AnimationChannel> channels;
};

// The whole scene. `materials` holds the source's materials in source order followed by exactly
// one default material, which meshes without a usable material point at.
struct ModelScene {
  std::vector<SceneNode> nodes;
  std::vector<SceneMesh> meshes;
  std::vector<SceneMaterial> materials;
  std::vector<SceneSkin> skins;
  std::vector<SceneAnimation> animations;
};

// The inclusive quotas of one conversion; a value above a limit fails with the message beside it.
struct ConverterLimits {
  static constexpr std::uint64_t input_bytes = 268'435'456;
  static constexpr std::string_view input_bytes_message = "model input exceeds 256 MiB";
  static constexpr std::uint64_t fbx_polygon_corners = 4'000'000;
  static constexpr std::string_view fbx_polygon_corners_message = "FBX exceeds vertex quota";
  static constexpr std::uint64_t glb_nodes = 16'384;
  static constexpr std::string_view glb_nodes_message = "too many model nodes";
  static constexpr std::uint64_t hierarchy_depth = 128;
  static constexpr std::string_view hierarchy_depth_message = "model hierarchy too deep";
  static constexpr std::uint64_t accessor_elements = 24'000'000;
  static constexpr std::string_view accessor_elements_message = "model accessor exceeds quota";
  static constexpr std::uint64_t vertices = 4'000'000;
  static constexpr std::string_view vertices_message = "decoded model exceeds vertex quota";
  static constexpr std::uint64_t indices = 24'000'000;
  static constexpr std::string_view indices_message = "model index quota exceeded";
  static constexpr std::uint64_t morph_targets = 64;
  static constexpr std::uint64_t morph_target_vertices = 16'000'000;
  static constexpr std::string_view morph_targets_message = "morph target quota exceeded";
  static constexpr std::uint64_t meshopt_view_bytes = 268'435'456;
  static constexpr std::string_view meshopt_view_bytes_message = "meshopt decoded view exceeds quota";
  static constexpr std::uint64_t decoded_binary_bytes = 536'870'912;
  static constexpr std::string_view decoded_binary_bytes_message = "decoded model exceeds quota";
  static constexpr std::uint64_t draco_buffer_bytes = 536'870'912;
  static constexpr std::uint64_t draco_points = 4'000'000;
  static constexpr std::uint64_t draco_faces = 8'000'000;
  static constexpr std::uint64_t draco_geometry_bytes = 268'435'456;
  static constexpr std::uint64_t quantized_elements = 4'000'000;
  static constexpr std::string_view quantized_elements_message = "quantized geometry exceeds quota";
  // The rebuilt GLB container, and also the working binary checked after each converted
  // accessor, so the limit holds while it grows and not only at the end.
  static constexpr std::uint64_t rebuilt_glb_bytes = 805'306'368;
  static constexpr std::string_view rebuilt_glb_bytes_message = "decoded model exceeds memory quota";
  static constexpr float animation_span_seconds = 3600.0f;
  static constexpr std::string_view animation_span_message = "animation exceeds one hour";
  // Keys over all resampled channels together: many channels can share one tiny sampler.
  static constexpr std::uint64_t resampled_keys = 24'000'000;
  static constexpr std::string_view resampled_keys_message = "animation key quota exceeded";
  static constexpr std::uint32_t texture_side = 8192;
  static constexpr std::uint64_t texture_decoder_bytes = 268'435'456;
  // Re-encoded PNG bytes over the whole scene: the output could never hold more.
  static constexpr std::uint64_t texture_total_bytes = 268'435'456;
  static constexpr std::string_view texture_total_bytes_message = "model textures exceed 256 MiB";
  // Keeps material object IDs of the FBX document clear of its other ID ranges.
  static constexpr std::uint64_t materials = 100'000;
  static constexpr std::string_view materials_message = "too many model materials";
  static constexpr std::uint64_t output_file_bytes = 268'435'456;
  static constexpr std::string_view output_file_bytes_message = "converted output exceeds 256 MiB";
  static constexpr std::uint64_t zip_total_bytes = 268'435'456;
  static constexpr std::string_view zip_total_bytes_message = "model file group exceeds 256 MiB";
};

// Checks the cross references and list lengths the writers rely on (the readers establish them;
// this keeps a faulty scene from reading outside its lists). Missing default morph weights and
// missing morph normal lists are allowed: the writers take them as 0 and none.
Status check_scene_for_writing(const ModelScene& scene);

// No textures, base colour 1, 1, 1, 1, roughness 1, metallic 0, emissive 0, 0, 0.
SceneMaterial default_material();

// Per RGB component; alpha is never converted.
float srgb_to_linear(float c);
float linear_to_srgb(float c);
// The three components of a linear RGB colour, each as above.
Vec3 linear_to_srgb3(const Vec3& rgb);

// Euler angles in degrees (X applied first, then Y, then Z: R = Rz·Ry·Rx) of the quaternion
// (x, y, z, w), normalised first. A zero quaternion gives NaN; callers refuse it beforehand.
Vec3 quat_to_euler_degrees(const Vec4& q);

// Small matrix helpers shared by readers and writers.
// a · b, column-major, summed in the elements' own precision (the FBX reader composes in double).
template <class T>
std::array<T, 16> mat4_multiply(const std::array<T, 16>& a, const std::array<T, 16>& b) {
  std::array<T, 16> out{};
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      T sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + r] * b[c * 4 + k];
      out[c * 4 + r] = sum;
    }
  }
  return out;
}
// T · R · S from a translation, a quaternion (x, y, z, w, used as given) and a scale.
Mat4 mat4_from_trs(const Vec3& translation, const Vec4& rotation, const Vec3& scale);
// Determinant of the whole 4x4 matrix, in double precision.
double mat4_determinant(const Mat4& m);
// Determinant of the upper-left 3x3 block (the linear part), in double precision.
double mat3_determinant(const Mat4& m);
bool mat4_is_finite(const Mat4& m);
// Inverse of a 4x4 matrix; nullopt when it is singular (|det| == 0) or the result is not finite.
std::optional<Mat4> mat4_inverse(const Mat4& m);
// The 3x3 inverse-transpose of the linear part, for normals, as a Mat4 with zero translation.
// A singular linear part gives the linear part itself (a degenerate node still writes).
Mat4 normal_matrix(const Mat4& m);
Vec3 transform_point(const Mat4& m, const Vec3& p);
Vec3 transform_direction(const Mat4& m, const Vec3& d);
// `d` scaled to length 1; a zero vector stays zero.
Vec3 normalize(const Vec3& d);

}  // namespace tandrel::native_model
