// FBX input for the converter: an FBX file read (through assimp) into a small scene of our own
// that keeps what the conversion needs and nothing of the reader's types: mesh-bearing nodes with
// their geometry-to-world matrices in metres, polygon meshes split by material, skinning already
// evaluated into world space, materials with their colour and texture inputs, and the texture
// references with their embedded bytes.
//
// The reader is fenced in: it opens no file but the entry, sees a binary file only once its
// records are shown sound (fbx_records.hpp), refuses hierarchies deeper than 128 levels, and (in
// the converter child) runs under the process's address-space limit. libassimp is opened by the
// first load, not at program start.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

// What a load is for. A conversion load also generates missing normals, evaluates skinning and
// converts lengths to metres; the pass-through check only needs the meshes and textures.
enum class FbxLoadMode { pass_through_check, conversion };

inline constexpr std::size_t kFbxNodeDepthLimit = 128;

// One texture image a material refers to.
struct FbxTextureRef {
  // The file name as the FBX stores it (its relative file name), used to find an external image.
  std::string name;
  // The embedded image file, empty when the image is external.
  std::vector<std::uint8_t> content;
};

// A material's inputs as stored in the file (colours sRGB-encoded, as FBX keeps them).
struct FbxMaterialInput {
  std::string name;
  Vec3 base_color = {1, 1, 1};
  std::optional<float> opacity;
  std::optional<float> roughness;
  float metalness = 0.0f;
  Vec3 emission_color = {0, 0, 0};
  // Per slot (scene slot order) an index into FbxInputScene::textures.
  std::array<std::optional<std::uint32_t>, kTextureSlotCount> slot_textures;
};

// The polygons of one node's mesh that share one material, with the corner data they index.
struct FbxMeshPart {
  // Index into FbxInputScene::materials; none when the polygons name no usable material.
  std::optional<std::uint32_t> material;
  std::vector<std::uint32_t> face_sizes;  // corners per polygon, in order
  std::vector<std::uint32_t> indices;     // sum of face_sizes entries, each below vertex_count()
  std::vector<Vec3> positions;            // geometry space
  std::vector<Vec3> normals;              // empty or one per position
  std::vector<Vec2> uv0;                  // empty or one per position, as stored (v up)
  std::vector<Vec4> colors;               // empty or one per position, as stored
  // With a skin: the evaluated pose in world space (metres), one per position.
  std::vector<Vec3> skinned_positions;
  std::vector<Vec3> skinned_normals;

  std::size_t vertex_count() const { return positions.size(); }
  std::uint64_t corner_count() const { return indices.size(); }
};

struct FbxNodeInput {
  std::string name;
  Mat4 geometry_to_world = kIdentityMatrix;  // includes the conversion to metres
  std::vector<std::uint32_t> parts;          // indices into FbxInputScene::parts
};

struct FbxInputScene {
  std::vector<FbxNodeInput> nodes;  // mesh-bearing nodes, depth first in file hierarchy order
  std::vector<FbxMeshPart> parts;
  std::vector<FbxMaterialInput> materials;
  std::vector<FbxTextureRef> textures;  // every texture any material refers to, once each
  std::size_t mesh_count = 0;           // meshes in the file, with or without a node
};

// Reads the FBX file at `path`, whose extension must be ".fbx" (in any case). A file the reader
// refuses, or that the record walk refuses first, fails with the context "the file is damaged or
// not supported" (or "the file is damaged") on the reader's or the walk's own text.
Result<FbxInputScene> load_fbx_input(const std::filesystem::path& path, FbxLoadMode mode);

// Opens the reader library (and what it loads) now instead of at the first load, for a process
// about to lose access to the files it lives in; false when it cannot be opened.
bool open_fbx_reader_library();

// Splits one polygon (its corner positions in order) into corners − 2 triangles and appends
// their corners as positions 0..n-1 of the polygon to `out`. Convex and concave simple polygons
// are split by ear clipping in the polygon's plane; degenerate ones fall back to a fan.
void triangulate_polygon(std::span<const Vec3> corners, std::vector<std::uint32_t>& out);

}  // namespace tandrel::native_model
