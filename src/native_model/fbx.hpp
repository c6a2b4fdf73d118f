// The FBX scene document: the whole ModelScene as one binary FBX 7.4 file, model.fbx, with the
// node hierarchy, meshes and their layers, materials with embedded textures, skins (clusters and
// a bind pose), morph targets as blend shapes, and animations as curves in one base layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "native_model/output_file.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

// One entry of the Connections section; `property` is set for an object-to-property connection.
struct FbxConnection {
  std::int64_t child = 0;
  std::int64_t parent = 0;
  std::optional<std::string_view> property;
};

struct FbxWriteContext {
  const ModelScene& scene;
  std::vector<FbxConnection> connections;
  std::int64_t next_id = 2'000'000'000;
  // Per mesh, the IDs of its blend shape channels in morph target order.
  std::vector<std::vector<std::int64_t>> blend_channels;

  std::int64_t take_id() { return next_id++; }
};

// Object IDs derived from scene indices.
constexpr std::int64_t fbx_node_model_id(std::size_t i) { return 1000 + static_cast<std::int64_t>(i); }
constexpr std::int64_t fbx_node_attribute_id(std::size_t i) { return 30000 + static_cast<std::int64_t>(i); }
constexpr std::int64_t fbx_material_id(std::size_t k) { return 1'000'000'000 + 100 * static_cast<std::int64_t>(k); }
constexpr std::int64_t fbx_texture_id(std::size_t k, std::size_t j) {
  return 1'000'000'001 + 100 * static_cast<std::int64_t>(k) + 2 * static_cast<std::int64_t>(j);
}
constexpr std::int64_t fbx_video_id(std::size_t k, std::size_t j) {
  return 1'000'000'002 + 100 * static_cast<std::int64_t>(k) + 2 * static_cast<std::int64_t>(j);
}
constexpr std::int64_t fbx_mesh_model_id(std::size_t m) { return 100'001 + 100 * static_cast<std::int64_t>(m); }
constexpr std::int64_t fbx_geometry_id(std::size_t m) { return 100'000 + 100 * static_cast<std::int64_t>(m); }

// Seconds to FBX time (46,186,158,000 per second), rounded half away from zero, saturated to the
// i64 range; NaN gives 0.
std::int64_t fbx_time(float seconds);

// A node's local matrix split into translation, Euler rotation in degrees and scale. A zero
// scale column gives no rotation rather than NaN.
struct FbxTransform {
  Vec3 translation;
  Vec3 rotation_degrees;
  Vec3 scale;
};
FbxTransform split_fbx_transform(const Mat4& local);

// Writes the Objects section's records and fills `context.connections`.
Status write_fbx_objects(FbxWriteContext& context, CappedFileWriter& w);

// Creates `output_dir`/model.fbx new and writes the whole document into it.
Result<std::filesystem::path> write_fbx_document(const ModelScene& scene, const std::filesystem::path& output_dir);

}  // namespace tandrel::native_model
