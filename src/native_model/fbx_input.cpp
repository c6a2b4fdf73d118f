#include "native_model/fbx_input.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

// Only assimp's C API is called (libassimp is opened on first use, see assimp_loader.cpp); its
// C++ types are used for their inline members alone.
#include <assimp/cfileio.h>
#include <assimp/cimport.h>
#include <assimp/config.h>
#include <assimp/material.h>
#include <assimp/scene.h>

#include "common/ascii_text.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "native_model/fbx_records.hpp"

namespace tandrel::native_model {
namespace {

// Double-precision 4x4 matrix, column-major like Mat4, for composing node chains without
// accumulating float error.
using Mat4d = std::array<double, 16>;

constexpr Mat4d kIdentity4d = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// assimp matrices are row-major (a1..a4 is the first row).
Mat4d from_assimp(const aiMatrix4x4& m) {
  return {m.a1, m.b1, m.c1, m.d1, m.a2, m.b2, m.c2, m.d2, m.a3, m.b3, m.c3, m.d3, m.a4, m.b4, m.c4, m.d4};
}

Mat4 to_float(const Mat4d& m) {
  Mat4 out;
  for (int i = 0; i < 16; ++i) out[i] = static_cast<float>(m[i]);
  return out;
}

// The inverse-transpose of the linear part; a singular part keeps the linear part itself.
Mat4d normal_matrix_d(const Mat4d& m) {
  auto at = [&](int r, int c) { return m[c * 4 + r]; };
  double c00 = at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1);
  double c01 = at(1, 2) * at(2, 0) - at(1, 0) * at(2, 2);
  double c02 = at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0);
  double c10 = at(0, 2) * at(2, 1) - at(0, 1) * at(2, 2);
  double c11 = at(0, 0) * at(2, 2) - at(0, 2) * at(2, 0);
  double c12 = at(0, 1) * at(2, 0) - at(0, 0) * at(2, 1);
  double c20 = at(0, 1) * at(1, 2) - at(0, 2) * at(1, 1);
  double c21 = at(0, 2) * at(1, 0) - at(0, 0) * at(1, 2);
  double c22 = at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0);
  double det = at(0, 0) * c00 + at(0, 1) * c01 + at(0, 2) * c02;
  Mat4d out = kIdentity4d;
  if (det == 0 || !std::isfinite(det)) {
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 3; ++r) out[c * 4 + r] = at(r, c);
    return out;
  }
  // (M^-1)^T = cofactor matrix / det.
  double cof[3][3] = {{c00, c01, c02}, {c10, c11, c12}, {c20, c21, c22}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[c * 4 + r] = cof[r][c] / det;
  return out;
}

std::array<double, 3> apply_point(const Mat4d& m, const Vec3& p) {
  return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
          m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

std::array<double, 3> apply_direction(const Mat4d& m, const Vec3& d) {
  return {m[0] * d[0] + m[4] * d[1] + m[8] * d[2], m[1] * d[0] + m[5] * d[1] + m[9] * d[2],
          m[2] * d[0] + m[6] * d[1] + m[10] * d[2]};
}

// Only the entry itself may be opened, and only for reading: the reader never follows a reference
// to another file. The reader calls these through C function pointers, so nothing here throws.
struct EntryOnlyFiles {
  aiFileIO io{};
  std::string entry;
};

std::FILE* stream_of(aiFile* file) { return reinterpret_cast<std::FILE*>(file->UserData); }

size_t read_file(aiFile* file, char* buffer, size_t size, size_t count) {
  return count == 0 ? 0 : std::fread(buffer, size, count, stream_of(file));
}

size_t write_file(aiFile*, const char*, size_t, size_t) { return 0; }

size_t tell_file(aiFile* file) {
  long at = std::ftell(stream_of(file));
  return at < 0 ? 0 : static_cast<size_t>(at);
}

size_t file_size(aiFile* file) {
  struct stat st {};
  if (::fstat(::fileno(stream_of(file)), &st) != 0) return 0;
  return static_cast<size_t>(st.st_size);
}

aiReturn seek_file(aiFile* file, size_t offset, aiOrigin origin) {
  static_assert(aiOrigin_SET == SEEK_SET && aiOrigin_CUR == SEEK_CUR && aiOrigin_END == SEEK_END);
  // Offsets arrive unsigned; read back as signed, as assimp's own file stream does, a relative
  // seek can go backwards.
  return std::fseek(stream_of(file), static_cast<long>(offset), static_cast<int>(origin)) == 0 ? aiReturn_SUCCESS
                                                                                               : aiReturn_FAILURE;
}

void flush_file(aiFile* file) { std::fflush(stream_of(file)); }

aiFile* open_entry(aiFileIO* io, const char* name, const char* mode) {
  const auto* files = reinterpret_cast<const EntryOnlyFiles*>(io->UserData);
  if (name == nullptr || files->entry != name || mode == nullptr || std::strpbrk(mode, "wa+") != nullptr) {
    return nullptr;
  }
  auto* file = new (std::nothrow) aiFile{};
  if (file == nullptr) return nullptr;
  std::FILE* stream = std::fopen(name, mode);
  if (stream == nullptr) {
    delete file;
    return nullptr;
  }
  *file = {read_file, write_file, tell_file, file_size, seek_file, flush_file, reinterpret_cast<aiUserData>(stream)};
  return file;
}

void close_entry(aiFileIO*, aiFile* file) {
  if (file == nullptr) return;
  std::fclose(stream_of(file));
  delete file;
}

double unit_scale_to_metres(const aiScene& scene) {
  // FBX lengths are UnitScaleFactor centimetres per unit; a file without one is in centimetres.
  double factor = 1.0;
  if (scene.mMetaData != nullptr) {
    double d = 0;
    float f = 0;
    if (scene.mMetaData->Get("UnitScaleFactor", d)) {
      factor = d;
    } else if (scene.mMetaData->Get("UnitScaleFactor", f)) {
      factor = f;
    }
  }
  if (!std::isfinite(factor) || factor <= 0) factor = 1.0;
  return factor / 100.0;
}

// The reader splits an FBX node's pivots and geometric transform into chained helper nodes named
// after the node.
bool is_transform_helper(const aiNode& node) {
  return std::string_view(node.mName.C_Str()).find("_$AssimpFbx$_") != std::string_view::npos;
}

bool is_reader_default_material(const aiMaterial& m) {
  aiString name;
  if (aiGetMaterialString(&m, AI_MATKEY_NAME, &name) != AI_SUCCESS ||
      std::string_view(name.C_Str()) != AI_DEFAULT_MATERIAL_NAME) {
    return false;
  }
  // Materials read from the file carry their raw FBX properties; the reader's own stand-in does not.
  for (unsigned i = 0; i < m.mNumProperties; ++i) {
    if (std::string_view(m.mProperties[i]->mKey.C_Str()).starts_with("$raw.")) return false;
  }
  return true;
}

std::optional<float> material_float(const aiMaterial& m, const char* key, unsigned type, unsigned index) {
  ai_real value = 0;
  if (aiGetMaterialFloatArray(&m, key, type, index, &value, nullptr) != AI_SUCCESS) return std::nullopt;
  return static_cast<float>(value);
}

std::optional<Vec3> material_color(const aiMaterial& m, const char* key, unsigned type, unsigned index) {
  aiColor4D c;
  if (aiGetMaterialColor(&m, key, type, index, &c) != AI_SUCCESS) return std::nullopt;
  return Vec3{c.r, c.g, c.b};
}

// The first node of that name, depth first in file order (the search assimp's own node lookup
// makes).
const aiNode* find_node(const aiNode& root, const char* name) {
  std::vector<const aiNode*> stack{&root};
  while (!stack.empty()) {
    const aiNode* node = stack.back();
    stack.pop_back();
    if (std::strcmp(node->mName.C_Str(), name) == 0) return node;
    for (unsigned c = node->mNumChildren; c-- > 0;) {
      if (node->mChildren[c] != nullptr) stack.push_back(node->mChildren[c]);
    }
  }
  return nullptr;
}

class SceneBuilder {
 public:
  SceneBuilder(const aiScene& scene, FbxLoadMode mode) : scene_(scene), mode_(mode) {}

  Result<FbxInputScene> build() {
    out_.mesh_count = scene_.mNumMeshes;
    TRY(read_materials());
    TRY(walk_nodes());
    return std::move(out_);
  }

 private:
  Status read_materials() {
    material_index_.assign(scene_.mNumMaterials, std::nullopt);
    std::unordered_map<std::string, std::uint32_t> texture_by_name;
    for (unsigned i = 0; i < scene_.mNumMaterials; ++i) {
      const aiMaterial* m = scene_.mMaterials[i];
      if (m == nullptr || is_reader_default_material(*m)) continue;
      FbxMaterialInput mat;
      aiString name;
      if (aiGetMaterialString(m, AI_MATKEY_NAME, &name) == AI_SUCCESS) mat.name = name.C_Str();
      if (auto c = material_color(*m, AI_MATKEY_COLOR_DIFFUSE)) mat.base_color = *c;
      mat.opacity = material_float(*m, AI_MATKEY_OPACITY);
      // The reader derives roughness from Phong shininess, which can leave 0..1; keep it a
      // perceptual roughness.
      if (auto r = material_float(*m, AI_MATKEY_ROUGHNESS_FACTOR)) mat.roughness = std::clamp(*r, 0.0f, 1.0f);
      if (auto metal = material_float(*m, AI_MATKEY_METALLIC_FACTOR)) mat.metalness = *metal;
      if (auto e = material_color(*m, AI_MATKEY_COLOR_EMISSIVE)) mat.emission_color = *e;

      // Every texture of every kind is listed (the pass-through check needs them all); the six
      // slots take the first texture of their kinds.
      std::array<std::vector<aiTextureType>, kTextureSlotCount> slot_types = {{
          {aiTextureType_BASE_COLOR, aiTextureType_DIFFUSE},
          {aiTextureType_DIFFUSE_ROUGHNESS},
          {aiTextureType_METALNESS},
          {aiTextureType_NORMAL_CAMERA, aiTextureType_NORMALS},
          {aiTextureType_AMBIENT_OCCLUSION},
          {aiTextureType_EMISSION_COLOR, aiTextureType_EMISSIVE},
      }};
      std::unordered_map<int, std::uint32_t> first_of_type;
      for (int type = aiTextureType_DIFFUSE; type <= aiTextureType_UNKNOWN; ++type) {
        unsigned count = aiGetMaterialTextureCount(m, static_cast<aiTextureType>(type));
        for (unsigned k = 0; k < count; ++k) {
          aiString path;
          if (aiGetMaterialTexture(m, static_cast<aiTextureType>(type), k, &path) != AI_SUCCESS) continue;
          std::string key = path.C_Str();
          auto [it, inserted] = texture_by_name.try_emplace(key, static_cast<std::uint32_t>(out_.textures.size()));
          if (inserted) out_.textures.push_back(texture_ref(key));
          first_of_type.try_emplace(type, it->second);
        }
      }
      for (std::size_t s = 0; s < kTextureSlotCount; ++s) {
        for (aiTextureType t : slot_types[s]) {
          auto it = first_of_type.find(t);
          if (it != first_of_type.end()) {
            mat.slot_textures[s] = it->second;
            break;
          }
        }
      }
      read_max_physical_material(*m, texture_by_name, mat);
      material_index_[i] = static_cast<std::uint32_t>(out_.materials.size());
      out_.materials.push_back(std::move(mat));
    }
    return {};
  }

  // 3ds Max Physical materials keep their real PBR inputs as raw "3dsMax|main|" properties, which
  // the reader's generic mapping does not use; where present they win.
  static void read_max_physical_material(const aiMaterial& m,
                                         const std::unordered_map<std::string, std::uint32_t>& textures,
                                         FbxMaterialInput& mat) {
    auto raw = [&](const char* key) -> const aiMaterialProperty* {
      for (unsigned i = 0; i < m.mNumProperties; ++i) {
        const aiMaterialProperty* p = m.mProperties[i];
        if (p->mSemantic == 0 && std::strcmp(p->mKey.C_Str(), key) == 0 && p->mType == aiPTI_Float) return p;
      }
      return nullptr;
    };
    auto floats = [](const aiMaterialProperty* p, std::size_t at) {
      return at < p->mDataLength / sizeof(float) ? reinterpret_cast<const float*>(p->mData)[at] : 0.0f;
    };
    if (const auto* c = raw("$raw.3dsMax|main|basecolor"); c != nullptr && c->mDataLength >= 12) {
      mat.base_color = {floats(c, 0), floats(c, 1), floats(c, 2)};
    }
    if (const auto* c = raw("$raw.3dsMax|main|emit_color"); c != nullptr && c->mDataLength >= 12) {
      mat.emission_color = {floats(c, 0), floats(c, 1), floats(c, 2)};
    }
    if (const auto* r = raw("$raw.3dsMax|main|roughness")) {
      mat.roughness = std::clamp(floats(r, 0), 0.0f, 1.0f);
    } else if (const auto* g = raw("$raw.3dsMax|main|glossiness")) {
      mat.roughness = std::clamp(1.0f - floats(g, 0), 0.0f, 1.0f);
    }
    if (const auto* metal = raw("$raw.3dsMax|main|metalness")) mat.metalness = floats(metal, 0);
    const char* maps[kTextureSlotCount] = {
        "$raw.3dsMax|main|base_color_map|file", "$raw.3dsMax|main|roughness_map|file",
        "$raw.3dsMax|main|metalness_map|file",  "$raw.3dsMax|main|norm_map|file",
        "$raw.3dsMax|main|ao_map|file",         "$raw.3dsMax|main|emit_color_map|file"};
    for (std::size_t slot = 0; slot < kTextureSlotCount; ++slot) {
      aiString path;
      if (aiGetMaterialString(&m, maps[slot], aiTextureType_UNKNOWN, 0, &path) != AI_SUCCESS) continue;
      auto it = textures.find(path.C_Str());
      if (it != textures.end()) mat.slot_textures[slot] = it->second;
    }
  }

  FbxTextureRef texture_ref(const std::string& name) const {
    FbxTextureRef ref;
    ref.name = name;
    const aiTexture* embedded = nullptr;
    if (name.size() > 1 && name[0] == '*') {
      char* end = nullptr;
      unsigned long index = std::strtoul(name.c_str() + 1, &end, 10);
      if (end != nullptr && *end == '\0' && index < scene_.mNumTextures) embedded = scene_.mTextures[index];
    } else {
      for (unsigned i = 0; i < scene_.mNumTextures; ++i) {
        const aiTexture* t = scene_.mTextures[i];
        if (t != nullptr && name == t->mFilename.C_Str()) {
          embedded = t;
          break;
        }
      }
    }
    // Only compressed image files are kept; FBX never embeds raw texels.
    if (embedded != nullptr && embedded->mHeight == 0 && embedded->pcData != nullptr) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(embedded->pcData);
      ref.content.assign(bytes, bytes + embedded->mWidth);
    }
    return ref;
  }

  Status walk_nodes() {
    if (scene_.mRootNode == nullptr) return {};
    double s = mode_ == FbxLoadMode::conversion ? unit_scale_to_metres(scene_) : 1.0;
    Mat4d units = kIdentity4d;
    units[0] = units[5] = units[10] = s;
    part_of_mesh_.assign(scene_.mNumMeshes, std::nullopt);

    struct Item {
      const aiNode* node;
      Mat4d parent_world;
      std::size_t depth;
    };
    std::vector<Item> stack{{scene_.mRootNode, units, 0}};
    while (!stack.empty()) {
      Item item = stack.back();
      stack.pop_back();
      if (item.depth > kFbxNodeDepthLimit) return Error("node depth limit exceeded");
      Mat4d world = mat4_multiply(item.parent_world, from_assimp(item.node->mTransformation));
      world_by_node_.emplace(item.node, world);
      if (item.node->mNumMeshes > 0) {
        FbxNodeInput node;
        node.name = item.node->mName.C_Str();
        node.geometry_to_world = to_float(world);
        for (unsigned k = 0; k < item.node->mNumMeshes; ++k) {
          unsigned mesh = item.node->mMeshes[k];
          if (mesh >= scene_.mNumMeshes || scene_.mMeshes[mesh] == nullptr) return Error("invalid mesh reference");
          if (!part_of_mesh_[mesh]) {
            part_of_mesh_[mesh] = static_cast<std::uint32_t>(out_.parts.size());
            out_.parts.emplace_back();
            pending_.push_back({mesh, world});
          }
          node.parts.push_back(*part_of_mesh_[mesh]);
        }
        out_.nodes.push_back(std::move(node));
      }
      // Children are pushed in reverse so they come off the stack in file order. The reader's
      // transform helpers belong to an FBX node and add no depth of their own.
      for (unsigned c = item.node->mNumChildren; c-- > 0;) {
        const aiNode* child = item.node->mChildren[c];
        if (child == nullptr) continue;
        stack.push_back({child, world, item.depth + (is_transform_helper(*child) ? 0 : 1)});
      }
    }
    // Parts are filled once every node's world matrix is known: skins refer to joint nodes
    // anywhere in the hierarchy.
    for (std::size_t i = 0; i < pending_.size(); ++i)
      TRY(read_part(out_.parts[i], pending_[i].mesh, pending_[i].world));
    return {};
  }

  Status read_part(FbxMeshPart& part, unsigned mesh_index, const Mat4d& node_world) {
    const aiMesh& mesh = *scene_.mMeshes[mesh_index];
    if (mesh.mMaterialIndex < material_index_.size()) part.material = material_index_[mesh.mMaterialIndex];
    std::size_t n = mesh.mNumVertices;
    if (n > 0 && mesh.mVertices == nullptr) return Error("mesh without vertex positions");
    part.face_sizes.reserve(mesh.mNumFaces);
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const aiFace& face = mesh.mFaces[f];
      if (face.mNumIndices > 0 && face.mIndices == nullptr) return Error("polygon without corners");
      part.face_sizes.push_back(face.mNumIndices);
      for (unsigned k = 0; k < face.mNumIndices; ++k) {
        if (face.mIndices[k] >= n) return Error("polygon corner out of range");
        part.indices.push_back(face.mIndices[k]);
      }
    }
    if (mode_ == FbxLoadMode::pass_through_check) return {};

    part.positions.resize(n);
    for (std::size_t v = 0; v < n; ++v)
      part.positions[v] = {mesh.mVertices[v].x, mesh.mVertices[v].y, mesh.mVertices[v].z};
    if (mesh.mNormals != nullptr) {
      part.normals.resize(n);
      for (std::size_t v = 0; v < n; ++v)
        part.normals[v] = {mesh.mNormals[v].x, mesh.mNormals[v].y, mesh.mNormals[v].z};
    } else {
      generate_normals(part);
    }
    if (mesh.mTextureCoords[0] != nullptr) {
      part.uv0.resize(n);
      for (std::size_t v = 0; v < n; ++v) part.uv0[v] = {mesh.mTextureCoords[0][v].x, mesh.mTextureCoords[0][v].y};
    }
    if (mesh.mColors[0] != nullptr) {
      part.colors.resize(n);
      for (std::size_t v = 0; v < n; ++v) {
        const aiColor4D& c = mesh.mColors[0][v];
        part.colors[v] = {c.r, c.g, c.b, c.a};
      }
    }
    if (mesh.mNumBones > 0 && mesh.mBones != nullptr) skin_part(part, mesh, node_world);
    return {};
  }

  // Linear blend skinning in the pose the file stores: each joint's world matrix times its
  // offset (mesh space to joint space at bind time). Vertices without weights stay where their
  // node puts them.
  void skin_part(FbxMeshPart& part, const aiMesh& mesh, const Mat4d& node_world) {
    std::size_t n = part.positions.size();
    std::vector<std::array<double, 3>> pos(n, {0, 0, 0});
    std::vector<std::array<double, 3>> nrm(n, {0, 0, 0});
    std::vector<double> total(n, 0.0);
    bool normals = !part.normals.empty();
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
      const aiBone* bone = mesh.mBones[b];
      if (bone == nullptr || bone->mWeights == nullptr) continue;
      const aiNode* joint = find_node(*scene_.mRootNode, bone->mName.C_Str());
      if (joint == nullptr) continue;
      auto world = world_by_node_.find(joint);
      if (world == world_by_node_.end()) continue;
      Mat4d m = mat4_multiply(world->second, from_assimp(bone->mOffsetMatrix));
      Mat4d nm = normal_matrix_d(m);
      for (unsigned k = 0; k < bone->mNumWeights; ++k) {
        const aiVertexWeight& w = bone->mWeights[k];
        if (w.mVertexId >= n || !(w.mWeight > 0)) continue;
        auto p = apply_point(m, part.positions[w.mVertexId]);
        for (int i = 0; i < 3; ++i) pos[w.mVertexId][i] += w.mWeight * p[i];
        if (normals) {
          auto d = apply_direction(nm, part.normals[w.mVertexId]);
          for (int i = 0; i < 3; ++i) nrm[w.mVertexId][i] += w.mWeight * d[i];
        }
        total[w.mVertexId] += w.mWeight;
      }
    }
    // Joint world matrices include the conversion to metres, like every node's world matrix.
    const Mat4d& rest = node_world;
    Mat4d rest_normals = normal_matrix_d(rest);
    auto narrow = [](const std::array<double, 3>& d) {
      return Vec3{static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
    };
    part.skinned_positions.resize(n);
    if (normals) part.skinned_normals.resize(n);
    for (std::size_t v = 0; v < n; ++v) {
      if (total[v] > 0) {
        part.skinned_positions[v] = narrow(pos[v]);
        if (normals) part.skinned_normals[v] = narrow(nrm[v]);
      } else {
        part.skinned_positions[v] = narrow(apply_point(rest, part.positions[v]));
        if (normals) part.skinned_normals[v] = narrow(apply_direction(rest_normals, part.normals[v]));
      }
    }
  }

  // Smooth normals for a mesh that has none: every polygon's area-weighted normal is added to
  // each corner position it touches, so corners at one place share one normal.
  static void generate_normals(FbxMeshPart& part) {
    struct KeyHash {
      std::size_t operator()(const Vec3& p) const {
        std::uint32_t b[3];
        std::memcpy(b, p.data(), sizeof b);
        return (static_cast<std::size_t>(b[0]) * 73856093u) ^ (static_cast<std::size_t>(b[1]) * 19349663u) ^
               (static_cast<std::size_t>(b[2]) * 83492791u);
      }
    };
    std::unordered_map<Vec3, std::array<double, 3>, KeyHash> sums;
    std::size_t at = 0;
    for (std::uint32_t size : part.face_sizes) {
      std::array<double, 3> nrm = {0, 0, 0};
      // Newell's method: robust for any planar or nearly planar polygon.
      for (std::uint32_t k = 0; k < size; ++k) {
        const Vec3& a = part.positions[part.indices[at + k]];
        const Vec3& b = part.positions[part.indices[at + (k + 1) % size]];
        nrm[0] += (static_cast<double>(a[1]) - b[1]) * (static_cast<double>(a[2]) + b[2]);
        nrm[1] += (static_cast<double>(a[2]) - b[2]) * (static_cast<double>(a[0]) + b[0]);
        nrm[2] += (static_cast<double>(a[0]) - b[0]) * (static_cast<double>(a[1]) + b[1]);
      }
      if (size >= 3) {
        for (std::uint32_t k = 0; k < size; ++k) {
          auto& sum = sums[part.positions[part.indices[at + k]]];
          for (int i = 0; i < 3; ++i) sum[i] += nrm[i];
        }
      }
      at += size;
    }
    part.normals.assign(part.positions.size(), Vec3{0, 0, 0});
    for (std::size_t v = 0; v < part.positions.size(); ++v) {
      auto it = sums.find(part.positions[v]);
      if (it == sums.end()) continue;
      Vec3 d = {static_cast<float>(it->second[0]), static_cast<float>(it->second[1]),
                static_cast<float>(it->second[2])};
      part.normals[v] = normalize(d);
    }
  }

  struct PendingPart {
    unsigned mesh;
    Mat4d world;
  };

  const aiScene& scene_;
  FbxLoadMode mode_;
  FbxInputScene out_;
  std::vector<std::optional<std::uint32_t>> material_index_;
  std::vector<std::optional<std::uint32_t>> part_of_mesh_;
  std::vector<PendingPart> pending_;
  std::unordered_map<const aiNode*, Mat4d> world_by_node_;
};

// Names the memory limit the process runs under (the converter child's), when it has one.
std::string out_of_memory_text() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "out of memory";
  const auto bytes = static_cast<std::uint64_t>(limit.rlim_cur);
  const std::string amount =
      bytes % (1ull << 30) == 0 ? std::to_string(bytes >> 30) + " GiB" : std::to_string(bytes >> 20) + " MiB";
  return "out of memory: the reader passed the " + amount + " memory limit";
}

std::string reader_error_text() {
  std::string text = aiGetErrorString();
  if (text.empty()) return "unreadable FBX file";
  // The C API turns an exception into its what() text.
  if (text.ends_with("std::bad_alloc")) return out_of_memory_text();
  return text;
}

// What the reader says of a file it could not read: the file, not the program, is at fault.
Error reader_failure(std::string text) {
  return Error(std::move(text)).context("the file is damaged or not supported");
}

// The whole file, mapped for reading and unmapped when done.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::filesystem::path& path) {
    TRY_ASSIGN(UniqueFd fd, open_for_reading(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_os_error();
    MappedFile file;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return file;
    void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return last_os_error();
    file.data_ = static_cast<const std::uint8_t*>(data);
    file.size_ = static_cast<std::size_t>(st.st_size);
    return file;
  }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A binary file whose records declare what cannot be in it fails here, in the time it takes to
// read its record headers, instead of in the reader after it allocated what they declare.
Status check_binary_records(const std::filesystem::path& path) {
  TRY_ASSIGN(MappedFile file, MappedFile::open(path));
  Status checked = check_fbx_records(file.bytes());
  if (!checked) return std::move(checked).error().context("the file is damaged");
  return {};
}

bool has_fbx_extension(const std::filesystem::path& path) { return ascii_iequals(path.extension().string(), ".fbx"); }

}  // namespace

Result<FbxInputScene> load_fbx_input(const std::filesystem::path& path, FbxLoadMode mode) {
  // The reader is picked by the file's extension alone and only the FBX reader claims ".fbx", so
  // a file that is not FBX is refused instead of being handed to whichever other format reader
  // recognises its content. Any other name could reach another reader.
  if (!has_fbx_extension(path)) return Error("FBX input must have the .fbx extension");
  // The importer checks that the entry opens before its FBX reader runs, and its message would
  // carry the entry's full path; an entry that cannot be opened keeps the FBX reader's message.
  std::FILE* probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) return Error("FBX: Could not open file for reading");
  std::fclose(probe);
  TRY(check_binary_records(path));
  try {
    std::unique_ptr<aiPropertyStore, decltype(&aiReleasePropertyStore)> props(aiCreatePropertyStore(),
                                                                              aiReleasePropertyStore);
    if (props == nullptr) return Error(reader_error_text());
    // Pivots and geometric transforms stay separate helper nodes: folded into the node's own
    // matrix, a geometric transform (which moves only the node's geometry) would also move its
    // children.
    aiSetImportPropertyInteger(props.get(), AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, 1);
    aiSetImportPropertyInteger(props.get(), AI_CONFIG_IMPORT_FBX_READ_ANIMATIONS, 0);
    aiSetImportPropertyInteger(props.get(), AI_CONFIG_IMPORT_FBX_READ_CAMERAS, 0);
    aiSetImportPropertyInteger(props.get(), AI_CONFIG_IMPORT_FBX_READ_LIGHTS, 0);
    aiSetImportPropertyInteger(props.get(), AI_CONFIG_IMPORT_FBX_EMBEDDED_TEXTURES_LEGACY_NAMING, 0);
    EntryOnlyFiles files;
    files.entry = path.string();
    files.io = {open_entry, close_entry, reinterpret_cast<aiUserData>(&files)};
    // No post-processing step runs (flags 0); the reader's scene preprocessing only fills in
    // what this code does not read (UV component counts, primitive types, bitangents).
    std::unique_ptr<const aiScene, decltype(&aiReleaseImport)> scene(
        aiImportFileExWithProperties(files.entry.c_str(), 0, &files.io, props.get()), aiReleaseImport);
    if (scene == nullptr) return reader_failure(reader_error_text());
    return SceneBuilder(*scene, mode).build();
  } catch (const std::bad_alloc&) {
    return reader_failure(out_of_memory_text());
  } catch (const std::exception& e) {
    return reader_failure(e.what());
  }
}

namespace {

// Signed area of the triangle (a, b, c) in the plane's 2D coordinates.
double cross2(const std::array<double, 2>& a, const std::array<double, 2>& b, const std::array<double, 2>& c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

bool inside_triangle(const std::array<double, 2>& p, const std::array<double, 2>& a, const std::array<double, 2>& b,
                     const std::array<double, 2>& c) {
  return cross2(a, b, p) >= 0 && cross2(b, c, p) >= 0 && cross2(c, a, p) >= 0;
}

void fan(std::uint32_t n, std::vector<std::uint32_t>& out) {
  for (std::uint32_t k = 1; k + 1 < n; ++k) out.insert(out.end(), {0u, k, k + 1});
}

}  // namespace

void triangulate_polygon(std::span<const Vec3> corners, std::vector<std::uint32_t>& out) {
  auto n = static_cast<std::uint32_t>(corners.size());
  if (n < 3) return;
  if (n == 3) {
    out.insert(out.end(), {0u, 1u, 2u});
    return;
  }
  auto dist2 = [&](std::uint32_t a, std::uint32_t b) {
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
      double d = static_cast<double>(corners[a][i]) - corners[b][i];
      sum += d * d;
    }
    return sum;
  };
  if (n == 4) {
    // A quad is split along its shorter diagonal.
    if (dist2(1, 3) < dist2(0, 2)) {
      out.insert(out.end(), {0u, 1u, 3u, 1u, 2u, 3u});
    } else {
      out.insert(out.end(), {0u, 1u, 2u, 0u, 2u, 3u});
    }
    return;
  }
  // Project onto the plane of the polygon's Newell normal, oriented so the polygon winds
  // counter-clockwise, then clip ears.
  std::array<double, 3> normal = {0, 0, 0};
  for (std::uint32_t k = 0; k < n; ++k) {
    const Vec3& a = corners[k];
    const Vec3& b = corners[(k + 1) % n];
    normal[0] += (static_cast<double>(a[1]) - b[1]) * (static_cast<double>(a[2]) + b[2]);
    normal[1] += (static_cast<double>(a[2]) - b[2]) * (static_cast<double>(a[0]) + b[0]);
    normal[2] += (static_cast<double>(a[0]) - b[0]) * (static_cast<double>(a[1]) + b[1]);
  }
  int axis = 0;
  for (int i = 1; i < 3; ++i) {
    if (std::abs(normal[i]) > std::abs(normal[axis])) axis = i;
  }
  if (!(std::abs(normal[axis]) > 0) || !std::isfinite(normal[axis])) {
    fan(n, out);
    return;
  }
  int u = (axis + 1) % 3;
  int v = (axis + 2) % 3;
  bool flip = normal[axis] < 0;
  std::vector<std::array<double, 2>> pts(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    pts[k] = {corners[k][u], flip ? -static_cast<double>(corners[k][v]) : static_cast<double>(corners[k][v])};
  }
  std::vector<std::uint32_t> ring(n);
  for (std::uint32_t k = 0; k < n; ++k) ring[k] = k;
  std::size_t guard = 0;
  std::size_t i = 0;
  while (ring.size() > 3 && guard < ring.size()) {
    std::size_t m = ring.size();
    std::uint32_t a = ring[(i + m - 1) % m], b = ring[i % m], c = ring[(i + 1) % m];
    bool ear = cross2(pts[a], pts[b], pts[c]) > 0;
    for (std::size_t k = 0; ear && k < m; ++k) {
      std::uint32_t p = ring[k];
      if (p != a && p != b && p != c && inside_triangle(pts[p], pts[a], pts[b], pts[c])) ear = false;
    }
    if (ear) {
      out.insert(out.end(), {a, b, c});
      ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(i % m));
      guard = 0;
      if (i >= ring.size()) i = 0;
    } else {
      ++guard;
      i = (i + 1) % m;
    }
  }
  if (ring.size() == 3) {
    out.insert(out.end(), {ring[0], ring[1], ring[2]});
    return;
  }
  // No ear left (self-intersecting or degenerate outline): finish what remains with a fan.
  for (std::size_t k = 1; k + 1 < ring.size(); ++k) out.insert(out.end(), {ring[0], ring[k], ring[k + 1]});
}

}  // namespace tandrel::native_model
