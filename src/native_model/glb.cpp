/*
 * Turns GLB bytes into a ModelScene in two stages: compressed or quantized geometry is first
 * rewritten as plain data, then the parsed document is checked and copied into the scene. The
 * builder links nodes and computes world matrices, marks the nodes of the chosen scene, and then
 * reads skins, materials, meshes and animations. That order matters, because meshes look up
 * materials by index and animations are given the finished mesh list. Vertex, index and texture
 * totals run across the whole model, and the first failure ends the load without returning a
 * partial scene.
 */
#include "native_model/glb.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_model/glb_animation.hpp"
#include "native_model/glb_compression.hpp"
#include "native_model/glb_prepare.hpp"
#include "native_model/gltf_document.hpp"
#include "native_model/texture.hpp"

namespace tandrel::native_model {

using nlohmann::json;

namespace {

// The accessor readers get the address of a list's first float and fill the whole list as one run,
// so padding in one of these types would shift every element after the first.
static_assert(sizeof(Vec3) == 12 && sizeof(Vec2) == 8 && sizeof(Vec4) == 16 && sizeof(Mat4) == 64,
              "scene vectors must be tightly packed floats");

// Smallest absolute determinant an inverse bind matrix may have; below it the matrix all but
// flattens space. A uniform scale of 0.001 gives 1e-9 and passes, one of 0.00001 gives 1e-15 and
// is refused.
constexpr double kMinInverseBindDeterminant = 9.999999960041972e-13;

Error limit_error(std::string_view message) { return Error(std::string(message)); }

// True when `object` is a JSON object whose "extensions" member holds a non-null `name`.
bool has_extension(const json& object, const char* name) {
  if (!object.is_object()) return false;
  auto exts = object.find("extensions");
  if (exts == object.end() || !exts->is_object()) return false;
  auto found = exts->find(name);
  return found != exts->end() && !found->is_null();
}

// One compressed primitive is enough to send the whole model down the Draco path of prepare_glb.
bool has_draco_primitive(const json& root) {
  for (const json& mesh : array_member(root, "meshes")) {
    for (const json& prim : array_member(mesh, "primitives")) {
      if (has_extension(prim, "KHR_draco_mesh_compression")) return true;
    }
  }
  return false;
}

// Looks at the views themselves, so a file that merely lists the extension does not count.
bool has_meshopt_view(const json& root) {
  for (const json& view : array_member(root, "bufferViews")) {
    if (has_extension(view, "EXT_meshopt_compression")) return true;
  }
  return false;
}

// Quantization puts no extension object on a mesh or accessor, only unusual component types, so
// the declaration in extensionsUsed is what can be tested.
bool lists_quantization(const json& root) {
  for (const json& e : array_member(root, "extensionsUsed")) {
    if (e.is_string() && e.get_ref<const std::string&>() == "KHR_mesh_quantization") return true;
  }
  return false;
}

}  // namespace

// Returns the input bytes unchanged when no decoder has work to do. Otherwise meshopt views are
// decoded first, then Draco primitives if there are any, and quantized geometry is normalized
// last, on the result of both.
Result<std::string> prepare_glb(std::string bytes, const std::filesystem::path& input_dir, const json& file_group) {
  TRY_ASSIGN(GlbChunks chunks, split_glb(bytes));
  TRY_ASSIGN(json root, parse_model_json(chunks.json));
  if (uses_texture_transform(root)) {
    return Error("KHR_texture_transform requires UV baking and is not supported by native export yet");
  }
  auto buffers = root.is_object() ? root.find("buffers") : root.end();
  if (!root.is_object() || buffers == root.end() || !buffers->is_array()) return Error("missing buffers");
  std::vector<std::string> resolved;
  // Growth would move the strings, and a short string keeps its characters inside the object, so
  // earlier views would dangle. Each buffer adds at most one string, so this capacity is never
  // exceeded.
  resolved.reserve(buffers->size());  // the views below point into these strings
  std::vector<std::string_view> data;
  for (const auto& b : *buffers) {
    auto uri = b.is_object() ? b.find("uri") : b.end();
    if (b.is_object() && uri != b.end() && uri->is_string()) {
      TRY_ASSIGN(std::string bytes_of_uri,
                 resolve_model_resource(uri->get_ref<const std::string&>(), input_dir, file_group));
      resolved.push_back(std::move(bytes_of_uri));
      data.push_back(resolved.back());
    } else {
      // A buffer without a string URI stands for the binary chunk, or for an empty view when there
      // is none. Pushing an entry either way keeps positions in `data` equal to buffer indices.
      data.push_back(chunks.bin.value_or(std::string_view()));
    }
  }
  // The binary chunk is copied only for a decoder to rewrite: most models go on as they were read.
  const bool draco = has_draco_primitive(root);
  if (!draco && !has_meshopt_view(root) && !lists_quantization(root)) return bytes;
  std::string working(chunks.bin.value_or(std::string_view()));
  // The views in `data` still point at the original chunk and not at `working`, so writing to or
  // growing the copy cannot disturb the bytes being decoded.
  TRY_ASSIGN(bool changed, decode_meshopt_views(root, working, data));
  if (draco) {
    // The Draco decoder takes a complete GLB, so the file is rebuilt here even when the meshopt
    // step changed nothing.
    TRY_ASSIGN(std::string rebuilt, rebuild_glb(root, working));
    TRY_ASSIGN(std::string plain, decode_draco_primitives(rebuilt));
    return normalize_quantized_geometry(plain);
  }
  // Reached with meshopt views present but none changed: the copy is dropped and the input goes
  // on, unless quantization still has to be normalized.
  if (!changed && !lists_quantization(root)) return bytes;
  TRY_ASSIGN(std::string rebuilt, rebuild_glb(root, working));
  return normalize_quantized_geometry(rebuilt);
}

namespace {

// Good for one build, since build() moves the scene out. The document, input directory and file
// group are held by reference and must outlive the builder. Indices stored in the document are
// used directly as subscripts, so they must already be valid.
class SceneBuilder {
 public:
  SceneBuilder(const GltfDocument& doc, GltfBufferData buffers, const std::filesystem::path& input_dir,
               const json& file_group)
      : doc_(doc), buffers_(buffers), input_dir_(input_dir), file_group_(file_group) {}

  Result<ModelScene> build() {
    // Covers every accessor, used or not, before anything is sized from a count. It also keeps the
    // later 64-bit running totals far from overflow.
    for (const auto& a : doc_.accessors) {
      if (a.count > ConverterLimits::accessor_elements) return limit_error(ConverterLimits::accessor_elements_message);
    }
    if (doc_.nodes.size() > ConverterLimits::glb_nodes) return limit_error(ConverterLimits::glb_nodes_message);
    if (doc_.materials.size() > ConverterLimits::materials) return limit_error(ConverterLimits::materials_message);

    // Every document node gets a scene node at the same index, reachable or not, so document
    // indices for parents, joints and meshes hold in the scene unchanged.
    scene_.nodes.reserve(doc_.nodes.size());
    for (const auto& n : doc_.nodes) scene_.nodes.push_back(node_from_gltf(n));
    for (std::size_t i = 0; i < doc_.nodes.size(); ++i) {
      for (std::size_t c : doc_.nodes[i].children) {
        // This also catches a child listed twice by one parent: with children [2, 2] the second
        // visit finds the parent already set.
        if (scene_.nodes[c].parent) return Error("model node has multiple parents");
        scene_.nodes[c].parent = static_cast<std::uint32_t>(i);
      }
    }
    state_.assign(doc_.nodes.size(), 0);
    for (std::size_t i = 0; i < doc_.nodes.size(); ++i) TRY(compute_world_matrix(i, 0));

    const GltfScene* chosen = nullptr;
    // The document's default scene wins; without one the first scene is taken.
    if (doc_.scene) {
      chosen = &doc_.scenes[*doc_.scene];
    } else if (!doc_.scenes.empty()) {
      chosen = &doc_.scenes.front();
    } else {
      return Error("GLB has no scene");
    }
    reachable_.assign(doc_.nodes.size(), 0);
    walked_depth_.assign(doc_.nodes.size(), 0);
    for (std::size_t root : chosen->nodes) TRY(mark_reachable(root, 0));

    // Materials must come before meshes: read_primitive asks whether a material has textures, and
    // the default material must already be in the list.
    TRY(read_skins());
    TRY(read_materials());
    TRY(read_meshes());
    TRY_ASSIGN(scene_.animations, read_glb_animations(doc_, buffers_, scene_.meshes));
    // A member is not moved implicitly on return, so without std::move the whole scene would be
    // copied.
    return std::move(scene_);
  }

 private:
  static SceneNode node_from_gltf(const GltfNode& n) {
    SceneNode node;
    node.name = n.name.value_or("Node");
    // A stored matrix takes precedence over translation, rotation and scale.
    node.local = n.matrix ? *n.matrix : mat4_from_trs(n.translation, n.rotation, n.scale);
    return node;
  }

  // Climbs to the parent first and remembers finished nodes, so each world matrix is computed
  // once. If node 0's parent is 1 and node 1's parent is 0, starting at 0 leads back to 0 while
  // its state is still 1, which is reported as a cycle.
  Status compute_world_matrix(std::size_t i, std::size_t depth) {
    if (depth > ConverterLimits::hierarchy_depth) return limit_error(ConverterLimits::hierarchy_depth_message);
    if (state_[i] == 2) return ok_status();
    if (state_[i] == 1) return Error("cyclic model hierarchy");
    state_[i] = 1;
    SceneNode& node = scene_.nodes[i];
    Mat4 parent_world = kIdentityMatrix;
    if (node.parent) {
      TRY(compute_world_matrix(*node.parent, depth + 1));
      parent_world = scene_.nodes[*node.parent].world;
    }
    Mat4 world = mat4_multiply(parent_world, node.local);
    // Finite local matrices can still overflow when multiplied down a chain, so the product is
    // tested at each level before children use it.
    if (!mat4_is_finite(world)) return Error("invalid node transform");
    node.world = world;
    state_[i] = 2;
    return ok_status();
  }

  // A subtree already walked from the same or a greater depth cannot fail again, so repeated
  // scene roots cost nothing; a node has one parent, so it is walked at most once per depth.
  Status mark_reachable(std::size_t i, std::size_t depth) {
    // Depth is counted here from the scene root downwards, whatever the node order in the file;
    // compute_world_matrix stops at finished ancestors and so may count fewer levels.
    if (depth > ConverterLimits::hierarchy_depth) return limit_error(ConverterLimits::hierarchy_depth_message);
    // With scene roots [B, A] and B a child of A, B is walked at depth 0 and again at depth 1, as
    // its subtree now reaches deeper. With roots [A, A] the second walk stops at once.
    if (reachable_[i] && walked_depth_[i] >= depth) return ok_status();
    reachable_[i] = 1;
    // The cast loses nothing only while hierarchy_depth is at most 255; a higher limit needs a
    // wider element type.
    walked_depth_[i] = static_cast<std::uint8_t>(depth);
    for (std::size_t c : doc_.nodes[i].children) TRY(mark_reachable(c, depth + 1));
    return ok_status();
  }

  Status read_skins() {
    for (const GltfSkin& s : doc_.skins) {
      SceneSkin skin;
      for (std::size_t j : s.joints) {
        skin.joints.push_back(static_cast<std::uint32_t>(j));
        scene_.nodes[j].is_joint = true;
      }
      // Stays false when the skin names no matrices or they cannot be read; each joint then gets
      // the identity, which is the glTF default. A wrong type or a wrong count in readable data is
      // an error instead.
      bool read = false;
      if (s.inverse_bind_matrices) {
        const GltfAccessor& a = doc_.accessors[*s.inverse_bind_matrices];
        if (a.type != "MAT4" || a.component != kGltfFloat) return Error("invalid inverse bind matrices");
        read = accessor_readable(doc_, buffers_, *s.inverse_bind_matrices);
        if (read && a.count != skin.joints.size()) return Error("invalid inverse bind matrices");
        if (read) skin.inverse_bind_matrices.resize(a.count);
        // The emptiness test comes first because front() on an empty vector is undefined.
        read = read && (skin.inverse_bind_matrices.empty() ||
                        read_accessor_floats_into(doc_, buffers_, *s.inverse_bind_matrices,
                                                  skin.inverse_bind_matrices.front().data()));
      }
      if (!read) skin.inverse_bind_matrices.assign(skin.joints.size(), kIdentityMatrix);
      if (skin.inverse_bind_matrices.size() != skin.joints.size()) return Error("invalid inverse bind matrices");
      for (const Mat4& m : skin.inverse_bind_matrices) {
        // The absolute value lets mirrored matrices through, whose determinant is negative.
        if (!mat4_is_finite(m) || std::fabs(mat4_determinant(m)) < kMinInverseBindDeterminant) {
          return Error("invalid inverse bind matrices");
        }
      }
      scene_.skins.push_back(std::move(skin));
    }
    return ok_status();
  }

  Result<std::string> image_bytes(std::size_t texture_index) {
    const GltfTexture& tex = doc_.textures[texture_index];
    if (!tex.source) return Error("texture has no image source");
    const GltfImage& image = doc_.images[*tex.source];
    if (image.buffer_view) {
      const GltfBufferView& view = doc_.buffer_views[*image.buffer_view];
      // A buffer index past the list yields an empty view, so a non-empty range then fails the
      // check below instead of reading out of bounds.
      std::string_view data = view.buffer < buffers_.size() ? buffers_[view.buffer] : std::string_view();
      std::uint64_t end = 0;
      // An offset and length whose sum wraps round would otherwise give a small `end` that looks
      // valid.
      if (__builtin_add_overflow(view.byte_offset, view.byte_length, &end) || end > data.size()) {
        return Error("image range");
      }
      return std::string(data.substr(view.byte_offset, view.byte_length));
    }
    return resolve_model_resource(*image.uri, input_dir_, file_group_);
  }

  Status read_materials() {
    // Ties a document texture to an output slot through a pointer to member, so one loop serves
    // all slots. `channel` names a single channel to pass on, or nothing for the whole image.
    struct SlotSource {
      const std::optional<GltfTextureInfo> GltfMaterial::*info;
      std::optional<std::uint8_t> channel;
      TextureSlot slot;
    };
    // glTF packs roughness into green and metalness into blue, so the same image is listed twice,
    // with channels 1 and 2. Occlusion sits in red, channel 0.
    static const SlotSource kSlots[] = {
        {&GltfMaterial::base_color_texture, std::nullopt, TextureSlot::map_Kd},
        {&GltfMaterial::metallic_roughness_texture, 1, TextureSlot::map_Pr},
        {&GltfMaterial::metallic_roughness_texture, 2, TextureSlot::map_Pm},
        {&GltfMaterial::normal_texture, std::nullopt, TextureSlot::norm},
        {&GltfMaterial::occlusion_texture, 0, TextureSlot::map_AO},
        {&GltfMaterial::emissive_texture, std::nullopt, TextureSlot::map_Ke},
    };
    for (const GltfMaterial& m : doc_.materials) {
      for (const auto& name : m.extensions) {
        // Unlit is accepted but not recorded in the scene material; another extension stops the
        // load rather than being dropped silently.
        if (name != "KHR_materials_unlit") return Error("material extension needs an explicit export mapping");
      }
      SceneMaterial mat;
      mat.base_color = m.base_color;
      mat.metallic = m.metallic;
      mat.roughness = m.roughness;
      mat.emissive = m.emissive;
      for (const SlotSource& s : kSlots) {
        const auto& info = m.*(s.info);
        // Absent textures leave no gap, so a position in mat.textures is not a slot number.
        if (!info) continue;
        if (info->tex_coord != 0) return Error("only UV0 textures are supported");
        TRY_ASSIGN(std::string bytes, image_bytes(info->texture));
        TRY_ASSIGN(SceneTexture texture,
                   reencode_texture_png({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, s.channel,
                                        s.slot));
        // Charged per use: an image shared by two materials is encoded and counted twice.
        TRY(texture_budget_.add(texture));
        mat.textures.push_back(std::move(texture));
      }
      scene_.materials.push_back(std::move(mat));
    }
    // Sits directly after the document's materials, at the index read_meshes computes for
    // primitives without one: with three materials it is index 3. Nothing may be inserted before
    // it.
    scene_.materials.push_back(default_material());
    return ok_status();
  }

  // The accessor's data in `out` (resized to its element count) when the attribute is present,
  // has an allowed format and can be read; `present` tells a missing attribute from bad data.
  template <class Vec>
  Result<bool> read_vectors(const GltfAttributes& attrs, std::string_view semantic,
                            bool (*allowed)(const GltfAccessor&), std::vector<Vec>& out) {
    auto it = attrs.find(semantic);
    if (it == attrs.end()) return false;
    const GltfAccessor& a = doc_.accessors[it->second];
    if (!allowed(a)) return Error("mesh attribute " + std::string(semantic) + " has an unsupported format");
    // Unreadable data gives the same false as a missing attribute, so a caller that needs the list
    // must treat false as an error. A disallowed format has already failed by now.
    if (!accessor_readable(doc_, buffers_, it->second)) return false;
    // A per-vertex list longer than the vertex quota can never match the positions; it is not
    // materialised (an accessor without a buffer view costs nothing in the file but could
    // otherwise make the reader allocate gigabytes).
    if (a.count > ConverterLimits::vertices && semantic != "POSITION") {
      // The list stays empty, which would later pass as an absent attribute; the flag lets
      // read_primitive refuse it.
      oversize_ = true;
      return false;
    }
    out.resize(a.count);
    // An empty list has no first element to take the address of.
    if (!read_accessor_floats_into(doc_, buffers_, it->second, out.empty() ? nullptr : out.front().data())) {
      // Drops what a failed read may have written, so callers find either a full list or an empty
      // one.
      out.clear();
      return false;
    }
    return true;
  }

  static bool float_vec3(const GltfAccessor& a) { return a.type == "VEC3" && a.component == kGltfFloat; }
  // glTF allows normalized unsigned bytes or shorts beside floats for UVs, colours and weights.
  static bool small_normalized(const GltfAccessor& a) {
    return a.normalized && (a.component == kGltfUnsignedByte || a.component == kGltfUnsignedShort);
  }
  static bool uv_format(const GltfAccessor& a) {
    return a.type == "VEC2" && (a.component == kGltfFloat || small_normalized(a));
  }
  static bool weight_format(const GltfAccessor& a) {
    return a.type == "VEC4" && (a.component == kGltfFloat || small_normalized(a));
  }

  Status read_meshes() {
    const auto default_material_index = static_cast<std::uint32_t>(doc_.materials.size());
    // Makes one scene mesh per primitive per node, so a mesh used by two nodes is read twice and
    // counts twice towards the vertex and index limits.
    for (std::size_t ni = 0; ni < doc_.nodes.size(); ++ni) {
      const GltfNode& node = doc_.nodes[ni];
      if (!reachable_[ni] || !node.mesh) continue;
      if (node.gpu_instancing) return Error("instanced meshes require explicit expansion");
      const GltfMesh& mesh = doc_.meshes[*node.mesh];
      for (const GltfPrimitive& prim : mesh.primitives) {
        SceneMesh out;
        TRY(read_primitive(node, ni, mesh, prim, default_material_index, out));
        scene_.meshes.push_back(std::move(out));
      }
    }
    return ok_status();
  }

  Status read_primitive(const GltfNode& node, std::size_t node_index, const GltfMesh& mesh, const GltfPrimitive& prim,
                        std::uint32_t default_material_index, SceneMesh& out) {
    // Mode 4 is a plain triangle list in glTF; strips, fans, lines and points are refused.
    if (prim.mode != 4) return Error("only triangle primitives can be exported");
    // The flag is gathered twice per primitive, first for the base lists and then for the morph
    // targets, with each result saved before the next reset.
    oversize_ = false;
    // The running totals are checked from the accessor counts before anything is allocated; the
    // outcome is the same as checking after the read.
    if (auto it = prim.attributes.find("POSITION");
        it != prim.attributes.end() && float_vec3(doc_.accessors[it->second]) &&
        accessor_readable(doc_, buffers_, it->second) &&
        vertex_total_ + doc_.accessors[it->second].count > ConverterLimits::vertices) {
      return limit_error(ConverterLimits::vertices_message);
    }
    TRY_ASSIGN(bool has_positions, read_vectors(prim.attributes, "POSITION", &float_vec3, out.positions));
    if (!has_positions) return Error("mesh missing positions");
    const std::size_t n = out.positions.size();
    vertex_total_ += n;
    if (vertex_total_ > ConverterLimits::vertices) return limit_error(ConverterLimits::vertices_message);

    bool indexed = false;
    if (prim.indices) {
      const GltfAccessor& a = doc_.accessors[*prim.indices];
      if (a.type != "SCALAR" ||
          (a.component != kGltfUnsignedByte && a.component != kGltfUnsignedShort && a.component != kGltfUnsignedInt)) {
        return Error("mesh indices must be unsigned integers");
      }
      if (accessor_readable(doc_, buffers_, *prim.indices) && index_total_ + a.count > ConverterLimits::indices) {
        return limit_error(ConverterLimits::indices_message);
      }
      indexed = accessor_readable(doc_, buffers_, *prim.indices);
      if (indexed) {
        out.indices.resize(a.count);
        // A failed read is not an error: `indexed` turns false and the list is rebuilt below as if
        // the primitive had no indices.
        indexed = read_accessor_uints_into(doc_, buffers_, *prim.indices, out.indices.data());
      }
    }
    if (!indexed) {
      // Without indices each three consecutive vertices form a triangle: six vertices give 0, 1, 2
      // and 3, 4, 5. Seven would fail the multiple-of-three test below.
      out.indices.resize(n);
      for (std::size_t i = 0; i < n; ++i) out.indices[i] = static_cast<std::uint32_t>(i);
    }
    index_total_ += out.indices.size();
    if (index_total_ > ConverterLimits::indices) return limit_error(ConverterLimits::indices_message);
    if (out.indices.size() % 3 != 0) return Error("invalid triangle indices");
    for (std::uint32_t i : out.indices) {
      if (i >= n) return Error("invalid triangle indices");
    }

    // The returned flag is ignored on purpose, since normals are optional; TRY passes on only a
    // format error.
    TRY(read_vectors(prim.attributes, "NORMAL", &float_vec3, out.normals));
    // Colours do not go through read_vectors because RGB data has to be widened to four
    // components. The length rule is the same as there.
    if (auto it = prim.attributes.find("COLOR_0"); it != prim.attributes.end()) {
      const GltfAccessor& a = doc_.accessors[it->second];
      bool rgb = a.type == "VEC3";
      if ((!rgb && a.type != "VEC4") || !(a.component == kGltfFloat || small_normalized(a))) {
        return Error("mesh attribute COLOR_0 has an unsupported format");
      }
      if (a.count > ConverterLimits::vertices) {
        oversize_ = true;
      } else if (auto values = read_accessor_floats(doc_, buffers_, it->second)) {
        out.colors.resize(a.count);
        std::size_t stride = rgb ? 3 : 4;
        for (std::size_t v = 0; v < a.count; ++v) {
          // The values lie in one flat run, so with RGB data vertex 2 starts at float 6. RGB
          // colours get alpha 1.
          const float* src = values->data() + v * stride;
          out.colors[v] = {src[0], src[1], src[2], rgb ? 1.0f : src[3]};
        }
      }
    }
    TRY(read_vectors(prim.attributes, "TEXCOORD_0", &uv_format, out.uv0));
    const bool vertex_list_oversize = oversize_;

    out.material = prim.material ? static_cast<std::uint32_t>(*prim.material) : default_material_index;
    // An unreadable UV list is empty at this point and therefore fails here as well when the
    // material has textures.
    if (!scene_.materials[out.material].textures.empty() && out.uv0.size() != n) {
      return Error("textured mesh is missing UV0");
    }

    if (auto it = prim.attributes.find("JOINTS_0"); it != prim.attributes.end()) {
      const GltfAccessor& a = doc_.accessors[it->second];
      if (a.type != "VEC4" || a.normalized || (a.component != kGltfUnsignedByte && a.component != kGltfUnsignedShort)) {
        return Error("mesh attribute JOINTS_0 has an unsupported format");
      }
      if (a.count > ConverterLimits::vertices) {
        // Never one per vertex: refused below with a skin, unused without one.
      } else if (auto values = read_accessor_uints(doc_, buffers_, it->second)) {
        out.joints.resize(a.count);
        for (std::size_t v = 0; v < a.count; ++v) {
          // The narrowing is lossless because the accepted component types have at most 16 bits.
          for (std::size_t k = 0; k < 4; ++k) out.joints[v][k] = static_cast<std::uint16_t>((*values)[v * 4 + k]);
        }
      }
    }
    TRY(read_vectors(prim.attributes, "WEIGHTS_0", &weight_format, out.weights));
    // Weights are checked even without a skin. They are not rescaled: 0.5, 0.25, 0, 0 sums to 0.75
    // and is kept as stored, while four zeros are refused.
    for (const Vec4& w : out.weights) {
      float sum = 0.0f;
      for (float x : w) {
        if (!std::isfinite(x) || x < 0.0f) return Error("invalid skin weights");
        sum += x;
      }
      if (!(sum > 0.0f)) return Error("invalid skin weights");
    }
    if (prim.attributes.contains("JOINTS_1")) return Error("more than four skin influences are not supported");
    if (node.skin) {
      if (out.joints.size() != n || out.weights.size() != out.joints.size()) return Error("skin attributes missing");
      const std::size_t joint_count = doc_.skins[*node.skin].joints.size();
      for (const Joints4& j : out.joints) {
        for (std::uint16_t slot : j) {
          // Joint values index the skin's own joint list and not the scene nodes, so the bound is
          // that list's length.
          if (slot >= joint_count) return Error("joint index out of range");
        }
      }
      // read_skins adds one scene skin per document skin in order, so the index carries over.
      out.skin = static_cast<std::uint32_t>(*node.skin);
    } else {
      // Without a skin the writers never use joints or weights; lists that do not match the
      // vertices are dropped so one large accessor shared by many primitives is not held again
      // for each of them.
      if (out.joints.size() != n) out.joints.clear();
      if (out.weights.size() != n) out.weights.clear();
    }

    // The product is checked before any target is allocated, since missing deltas are filled to
    // full length: 10,000 vertices with 8 targets need 80,000 entries.
    const std::size_t targets = prim.targets.size();
    std::uint64_t morph_vertices = 0;
    if (targets > ConverterLimits::morph_targets || __builtin_mul_overflow(n, targets, &morph_vertices) ||
        morph_vertices > ConverterLimits::morph_target_vertices) {
      return limit_error(ConverterLimits::morph_targets_message);
    }
    oversize_ = false;
    for (const GltfAttributes& target : prim.targets) {
      if (target.contains("TANGENT")) return Error("morph tangents need explicit export support");
      std::vector<Vec3> deltas;
      TRY_ASSIGN(bool has_deltas, read_vectors(target, "POSITION", &float_vec3, deltas));
      // A target without positions gets zero deltas, so the position list always has an entry per
      // vertex. Normal deltas may stay empty, but both outer lists still gain one entry per
      // target.
      if (!has_deltas) deltas.assign(n, Vec3{0, 0, 0});
      out.morph_positions.push_back(std::move(deltas));
      std::vector<Vec3> normal_deltas;
      TRY(read_vectors(target, "NORMAL", &float_vec3, normal_deltas));
      out.morph_normals.push_back(std::move(normal_deltas));
    }
    const bool morph_list_oversize = oversize_;
    // Weights on the node override those of its mesh; with neither, all targets start at zero.
    const std::optional<std::vector<float>>& weights = node.weights ? node.weights : mesh.weights;
    if (weights) {
      if (weights->size() != targets) return Error("invalid morph weights");
      for (float w : *weights) {
        if (!std::isfinite(w)) return Error("invalid morph weights");
      }
      out.morph_weights = *weights;
    } else {
      out.morph_weights.assign(targets, 0.0f);
    }

    // Takes lists of any vector width, as it walks each element's floats.
    auto nonfinite = [](const auto& list) {
      for (const auto& e : list) {
        for (float x : e) {
          if (!std::isfinite(x)) return true;
        }
      }
      return false;
    };
    bool bad = nonfinite(out.positions) || nonfinite(out.normals) || nonfinite(out.uv0) || nonfinite(out.colors) ||
               nonfinite(out.weights);
    for (std::size_t t = 0; t < targets && !bad; ++t)
      bad = nonfinite(out.morph_positions[t]) || nonfinite(out.morph_normals[t]);
    if (bad) return Error("nonfinite geometry");

    auto empty_or_n = [n](std::size_t size) { return size == 0 || size == n; };
    bool counts_ok = empty_or_n(out.normals.size()) && empty_or_n(out.uv0.size()) && empty_or_n(out.colors.size());
    for (std::size_t t = 0; t < targets; ++t) {
      counts_ok = counts_ok && out.morph_positions[t].size() == n && empty_or_n(out.morph_normals[t].size());
    }
    // The oversize flags are needed beside the sizes, because a list that was too long was left
    // empty and empty counts as absent.
    if (!counts_ok || vertex_list_oversize || morph_list_oversize) return Error("vertex attribute count mismatch");
    out.node = static_cast<std::uint32_t>(node_index);
    return ok_status();
  }

  const GltfDocument& doc_;
  GltfBufferData buffers_;
  const std::filesystem::path& input_dir_;
  const json& file_group_;
  ModelScene scene_;
  // One entry per node: 0 not visited, 1 being computed, 2 done.
  std::vector<std::uint8_t> state_;
  std::vector<std::uint8_t> reachable_;
  std::vector<std::uint8_t> walked_depth_;
  std::uint64_t vertex_total_ = 0;
  bool oversize_ = false;  // a per-vertex list of the current primitive was too long to read
  std::uint64_t index_total_ = 0;
  TextureBudget texture_budget_;
};

}  // namespace

// The prepared bytes and resolved buffers are locals here and stay alive until build() has
// returned.
Result<ModelScene> read_glb_scene_bytes(std::string bytes, const std::filesystem::path& input_dir,
                                        const json& file_group) {
  TRY_ASSIGN(std::string prepared, prepare_glb(std::move(bytes), input_dir, file_group));
  TRY_ASSIGN(GltfDocument doc, parse_gltf_document(prepared).context("read GLB scene"));

  // Judged on the prepared file, so an extension that preparation left listed as required is
  // refused here unless it is one of these two.
  for (const std::string& ext : doc.extensions_required) {
    if (ext != "KHR_mesh_quantization" && ext != "KHR_materials_unlit") {
      return Error("required model extension not supported: " + ext);
    }
  }
  std::vector<std::string> resolved;
  resolved.reserve(doc.buffers.size());  // the views below point into these strings
  std::vector<std::string_view> buffers;
  for (const GltfBuffer& b : doc.buffers) {
    if (b.uri) {
      TRY_ASSIGN(std::string data, resolve_model_resource(*b.uri, input_dir, file_group));
      resolved.push_back(std::move(data));
      buffers.push_back(resolved.back());
    } else if (doc.bin) {
      buffers.push_back(*doc.bin);
    } else {
      // Stricter than prepare_glb, which lets a buffer without data pass as an empty view.
      return Error("missing GLB buffer");
    }
  }
  return SceneBuilder(doc, buffers, input_dir, file_group).build();
}

Result<ModelScene> read_glb_scene(const std::filesystem::path& entry_path, const std::filesystem::path& input_dir,
                                  const json& file_group) {
  TRY_ASSIGN(std::string bytes, read_model_file(entry_path));
  return read_glb_scene_bytes(std::move(bytes), input_dir, file_group);
}

}  // namespace tandrel::native_model
