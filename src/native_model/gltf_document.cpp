/*
 * Turns the JSON chunk of a GLB into typed glTF records and reads accessor data out of the buffers
 * as flat arrays of floats or unsigned integers. Parsing first counts the top-level arrays, so an
 * index can be checked against its target list even when that list is read later. The records then
 * go into the document one list at a time, and the first problem ends the parse with an error
 * naming the place. Buffer contents are not looked at while parsing. The accessor functions take
 * the finished document plus the buffer bytes, check the byte ranges, then copy, convert and apply
 * sparse replacements. They index the document's lists directly, so the accessor number passed in
 * must already be in range.
 */
#include "native_model/gltf_document.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "native_model/glb_prepare.hpp"

namespace tandrel::native_model {

using nlohmann::json;

namespace {

// Sizes of the top-level arrays, so every reference can be checked while records are read.
struct Counts {
  // A list missing from the file keeps size 0, which makes any index into it out of range.
  std::size_t buffers = 0, views = 0, accessors = 0, materials = 0, textures = 0, images = 0, meshes = 0, nodes = 0,
              skins = 0, scenes = 0;
};

// Typed access to members of one JSON object. In the opt_ readers an absent member is an empty
// optional, while a member of the wrong type, null included, is an error; the req_ readers also
// reject absence. `where` is the path put in front of the message, such as "nodes[2]".
class DocReader {
 public:
  // Keeps a reference, not a copy, so the Counts object must outlive the reader.
  explicit DocReader(const Counts& counts) : n_(counts) {}

  // A null pointer means the member is absent, which callers can tell apart from an empty array.
  // The pointer refers into the parsed JSON and is valid only while that value lives.
  Result<const json*> array_member(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) return static_cast<const json*>(nullptr);
    if (!it->is_array()) return Error(where + ": " + key + " must be an array");
    return &*it;
  }

  Result<std::optional<std::uint64_t>> opt_uint(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::optional<std::uint64_t>();
    std::uint64_t v = 0;
    if (!json_uint(*it, v)) return Error(where + ": " + key + " must be a non-negative integer");
    return std::optional<std::uint64_t>(v);
  }

  Result<std::uint64_t> req_uint(const json& obj, const char* key, const std::string& where) {
    TRY_ASSIGN(auto v, opt_uint(obj, key, where));
    if (!v) return Error(where + ": missing " + key);
    return *v;
  }

  // Accepts 0 to limit - 1. With 3 materials, index 2 passes and index 3 is refused; with limit 0
  // nothing passes. The comparison is made on the 64-bit value before it is narrowed to size_t.
  Result<std::optional<std::size_t>> opt_index(const json& obj, const char* key, std::size_t limit,
                                               const std::string& where) {
    TRY_ASSIGN(auto v, opt_uint(obj, key, where));
    if (!v) return std::optional<std::size_t>();
    if (*v >= limit) return Error(where + ": " + key + " index " + std::to_string(*v) + " out of range");
    return std::optional<std::size_t>(static_cast<std::size_t>(*v));
  }

  Result<std::size_t> req_index(const json& obj, const char* key, std::size_t limit, const std::string& where) {
    TRY_ASSIGN(auto v, opt_index(obj, key, limit, where));
    if (!v) return Error(where + ": missing " + key);
    return *v;
  }

  // The same range check as opt_index, for a bare array element or attribute value that has no
  // member name of its own to look up.
  Result<std::size_t> index_value(const json& v, std::size_t limit, const std::string& where) {
    std::uint64_t i = 0;
    if (!json_uint(v, i)) return Error(where + " must be a non-negative integer");
    if (i >= limit) return Error(where + " index " + std::to_string(i) + " out of range");
    return static_cast<std::size_t>(i);
  }

  Result<std::optional<std::string>> opt_string(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::optional<std::string>();
    if (!it->is_string()) return Error(where + ": " + key + " must be a string");
    return std::optional<std::string>(it->get<std::string>());
  }

  // A number array of exactly `size` entries (any length when size is 0).
  Result<std::optional<std::vector<float>>> opt_floats(const json& obj, const char* key, std::size_t size,
                                                       const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::optional<std::vector<float>>();
    if (!it->is_array() || (size != 0 && it->size() != size)) {
      return Error(where + ": " + key + " must be an array of " + (size ? std::to_string(size) + " " : "") + "numbers");
    }
    std::vector<float> out;
    out.reserve(it->size());
    // Integers count as numbers here, so [1, 0, 0] is read like [1.0, 0.0, 0.0].
    for (const auto& e : *it) {
      if (!e.is_number()) return Error(where + ": " + key + " must hold numbers");
      out.push_back(e.get<float>());
    }
    return std::optional<std::vector<float>>(std::move(out));
  }

  Result<std::optional<float>> opt_float(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::optional<float>();
    if (!it->is_number()) return Error(where + ": " + key + " must be a number");
    return std::optional<float>(it->get<float>());
  }

  // Serves both a primitive's attributes and its morph targets, as both map a name to an accessor
  // index. Names are kept as written and not checked against a known set.
  Result<GltfAttributes> attributes(const json& obj, const std::string& where) {
    if (!obj.is_object()) return Error(where + " must be an object");
    GltfAttributes out;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      TRY_ASSIGN(std::size_t acc, index_value(*it, n_.accessors, where + "." + it.key()));
      out.emplace(it.key(), acc);
    }
    return out;
  }

  // An absent texture is fine, but one that is present must carry a valid "index". A missing
  // texCoord selects set 0.
  Result<std::optional<GltfTextureInfo>> texture_info(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::optional<GltfTextureInfo>();
    if (!it->is_object()) return Error(where + ": " + key + " must be an object");
    std::string w = where + "." + key;
    GltfTextureInfo info;
    TRY_ASSIGN(info.texture, req_index(*it, "index", n_.textures, w));
    TRY_ASSIGN(auto tc, opt_uint(*it, "texCoord", w));
    info.tex_coord = tc.value_or(0);
    return std::optional<GltfTextureInfo>(info);
  }

  // Read at the time of each check, so the counts have to be filled in before the first index is
  // read.
  const Counts& n_;
};

// Number of scalar values per element. Together with component_size it gives the element size in
// bytes: VEC3 of 16-bit values is 3 * 2 = 6.
Result<unsigned> components_of_type(const std::string& type) {
  if (type == "SCALAR") return 1u;
  if (type == "VEC2") return 2u;
  if (type == "VEC3") return 3u;
  if (type == "VEC4") return 4u;
  if (type == "MAT2") return 4u;
  if (type == "MAT3") return 9u;
  if (type == "MAT4") return 16u;
  return Error("unknown accessor type " + type);
}

// The default branch stands for the two 4-byte types, unsigned int and float. It does not detect
// bad codes, so it relies on parse_document having refused those through valid_component.
unsigned component_size(int component) {
  switch (component) {
    case kGltfByte:
    case kGltfUnsignedByte:
      return 1;
    case kGltfShort:
    case kGltfUnsignedShort:
      return 2;
    default:
      return 4;
  }
}

bool valid_component(std::uint64_t c) {
  return c == kGltfByte || c == kGltfUnsignedByte || c == kGltfShort || c == kGltfUnsignedShort ||
         c == kGltfUnsignedInt || c == kGltfFloat;
}

// Fills `doc` list by list and stops at the first error, leaving `doc` partly filled;
// parse_gltf_document then discards it. The order of the lists is free as far as references go,
// because the counts are taken up front.
Status parse_document(const json& root, GltfDocument& doc) {
  if (!root.is_object()) return Error("glTF document is not an object");
  auto asset = root.find("asset");
  // The contains test has to come before operator[], since on a const JSON value looking up a
  // missing key that way is undefined behaviour.
  if (asset == root.end() || !asset->is_object() || !asset->contains("version") || !(*asset)["version"].is_string()) {
    return Error("missing asset version");
  }
  const auto& version = (*asset)["version"].get_ref<const std::string&>();
  // Any minor version of 2 is accepted: "2.0" and "2.1" pass, while "2" without a dot and "3.0" do
  // not.
  if (!version.starts_with("2.")) return Error("unsupported glTF version " + version);

  Counts n;
  // Leaves `out` at 0 for an absent list and rejects one that is not an array, so `each` can later
  // walk the counted lists as arrays.
  auto count_of = [&](const char* key, std::size_t& out) -> Status {
    auto it = root.find(key);
    if (it == root.end()) return ok_status();
    if (!it->is_array()) return Error(std::string(key) + " must be an array");
    out = it->size();
    return ok_status();
  };
  TRY(count_of("buffers", n.buffers));
  TRY(count_of("bufferViews", n.views));
  TRY(count_of("accessors", n.accessors));
  TRY(count_of("materials", n.materials));
  TRY(count_of("textures", n.textures));
  TRY(count_of("images", n.images));
  TRY(count_of("meshes", n.meshes));
  TRY(count_of("nodes", n.nodes));
  TRY(count_of("skins", n.skins));
  TRY(count_of("scenes", n.scenes));
  DocReader r(n);
  // Calls `fn` for the elements of one top-level list in file order, with a path such as
  // "accessors[3]" for error messages. Records are appended in that same order, which keeps a
  // record's position equal to its glTF index. An absent list is not an error.
  auto each = [&](const char* key, auto&& fn) -> Status {
    auto it = root.find(key);
    if (it == root.end()) return ok_status();
    std::size_t i = 0;
    for (const auto& e : *it) {
      std::string where = std::string(key) + "[" + std::to_string(i++) + "]";
      if (!e.is_object()) return Error(where + " must be an object");
      TRY(fn(e, where));
    }
    return ok_status();
  };

  // The names are only collected here; whether a required extension is supported is not decided in
  // this function.
  for (const char* list : {"extensionsRequired"}) {
    auto it = root.find(list);
    if (it == root.end()) continue;
    if (!it->is_array()) return Error(std::string(list) + " must be an array");
    for (const auto& e : *it) {
      if (!e.is_string()) return Error(std::string(list) + " must hold strings");
      doc.extensions_required.push_back(e.get<std::string>());
    }
  }

  TRY(each("buffers", [&](const json& e, const std::string& w) -> Status {
    GltfBuffer b;
    TRY_ASSIGN(b.uri, r.opt_string(e, "uri", w));
    TRY_ASSIGN(b.byte_length, r.req_uint(e, "byteLength", w));
    doc.buffers.push_back(std::move(b));
    return ok_status();
  }));
  // The view's offset and length are taken as stated and not compared with the buffer here. That
  // check happens in locate, once the real bytes are at hand.
  TRY(each("bufferViews", [&](const json& e, const std::string& w) -> Status {
    GltfBufferView v;
    TRY_ASSIGN(v.buffer, r.req_index(e, "buffer", n.buffers, w));
    TRY_ASSIGN(auto off, r.opt_uint(e, "byteOffset", w));
    v.byte_offset = off.value_or(0);
    TRY_ASSIGN(v.byte_length, r.req_uint(e, "byteLength", w));
    TRY_ASSIGN(v.byte_stride, r.opt_uint(e, "byteStride", w));
    // Clearing the value lets locate fall back to the element size. A stride of 0 kept as is would
    // place all elements at the same address.
    if (v.byte_stride == 0u) v.byte_stride.reset();  // 0 means tightly packed
    doc.buffer_views.push_back(v);
    return ok_status();
  }));
  TRY(each("accessors", [&](const json& e, const std::string& w) -> Status {
    GltfAccessor a;
    TRY_ASSIGN(a.buffer_view, r.opt_index(e, "bufferView", n.views, w));
    TRY_ASSIGN(auto off, r.opt_uint(e, "byteOffset", w));
    a.byte_offset = off.value_or(0);
    TRY_ASSIGN(std::uint64_t component, r.req_uint(e, "componentType", w));
    // Checked on the 64-bit value before the cast to int, so an oversized number cannot be cut
    // down to a valid code.
    if (!valid_component(component)) return Error(w + ": invalid componentType " + std::to_string(component));
    a.component = static_cast<int>(component);
    if (auto it = e.find("normalized"); it != e.end()) {
      if (!it->is_boolean()) return Error(w + ": normalized must be a boolean");
      a.normalized = it->get<bool>();
    }
    // copy_elements depends on this rule: its direct copy for float and 32-bit unsigned data does
    // not look at the normalized flag.
    if (a.normalized && (a.component == kGltfFloat || a.component == kGltfUnsignedInt)) {
      return Error(w + ": only 8- and 16-bit integers can be normalized");
    }
    TRY_ASSIGN(a.count, r.req_uint(e, "count", w));
    TRY_ASSIGN(auto type, r.opt_string(e, "type", w));
    if (!type) return Error(w + ": missing type");
    a.type = *type;
    // components_of_type knows only the type name, so the accessor's path is added to its error
    // here.
    TRY_ASSIGN(a.components, components_of_type(a.type).with_context([&] { return w; }));
    // A sparse part replaces single elements of the accessor: one view lists the element numbers,
    // another the new values. It may come with or without a base buffer view.
    if (auto sp = e.find("sparse"); sp != e.end()) {
      if (!sp->is_object()) return Error(w + ": sparse must be an object");
      std::string ws = w + ".sparse";
      GltfSparse s;
      TRY_ASSIGN(s.count, r.req_uint(*sp, "count", ws));
      // Bounds the number of replacements by the accessor's size. The element numbers themselves
      // lie in the buffer and are checked in read_accessor.
      if (s.count > a.count) return Error(ws + ": count exceeds the accessor count");
      auto idx = sp->find("indices");
      auto val = sp->find("values");
      if (idx == sp->end() || !idx->is_object() || val == sp->end() || !val->is_object()) {
        return Error(ws + ": missing indices or values");
      }
      TRY_ASSIGN(s.indices_view, r.req_index(*idx, "bufferView", n.views, ws + ".indices"));
      TRY_ASSIGN(auto io, r.opt_uint(*idx, "byteOffset", ws));
      s.indices_offset = io.value_or(0);
      TRY_ASSIGN(std::uint64_t ic, r.req_uint(*idx, "componentType", ws + ".indices"));
      // Restricting the index type here lets read_accessor widen the indices to 32 bits without
      // handling floats or negative numbers.
      if (ic != kGltfUnsignedByte && ic != kGltfUnsignedShort && ic != kGltfUnsignedInt) {
        return Error(ws + ": indices must be unsigned integers");
      }
      s.indices_component = static_cast<int>(ic);
      TRY_ASSIGN(s.values_view, r.req_index(*val, "bufferView", n.views, ws + ".values"));
      TRY_ASSIGN(auto vo, r.opt_uint(*val, "byteOffset", ws));
      s.values_offset = vo.value_or(0);
      a.sparse = s;
    }
    doc.accessors.push_back(std::move(a));
    return ok_status();
  }));
  TRY(each("images", [&](const json& e, const std::string& w) -> Status {
    GltfImage im;
    TRY_ASSIGN(im.buffer_view, r.opt_index(e, "bufferView", n.views, w));
    TRY_ASSIGN(im.uri, r.opt_string(e, "uri", w));
    // Having both sources is accepted and both are stored; only an image with neither is refused.
    if (!im.buffer_view && !im.uri) return Error(w + ": image has neither bufferView nor uri");
    doc.images.push_back(std::move(im));
    return ok_status();
  }));
  TRY(each("textures", [&](const json& e, const std::string& w) -> Status {
    GltfTexture t;
    TRY_ASSIGN(t.source, r.opt_index(e, "source", n.images, w));
    doc.textures.push_back(t);
    return ok_status();
  }));
  TRY(each("materials", [&](const json& e, const std::string& w) -> Status {
    GltfMaterial m;
    if (auto ex = e.find("extensions"); ex != e.end()) {
      if (!ex->is_object()) return Error(w + ": extensions must be an object");
      // Only the extension names are kept; their contents are not read.
      for (auto it = ex->begin(); it != ex->end(); ++it) m.extensions.push_back(it.key());
    }
    if (auto pbr = e.find("pbrMetallicRoughness"); pbr != e.end()) {
      if (!pbr->is_object()) return Error(w + ": pbrMetallicRoughness must be an object");
      std::string wp = w + ".pbrMetallicRoughness";
      TRY_ASSIGN(auto bc, r.opt_floats(*pbr, "baseColorFactor", 4, wp));
      // An absent factor leaves the value GltfMaterial starts with. The fixed size of 4 passed to
      // opt_floats is what makes these four accesses valid.
      if (bc) m.base_color = {(*bc)[0], (*bc)[1], (*bc)[2], (*bc)[3]};
      TRY_ASSIGN(auto mf, r.opt_float(*pbr, "metallicFactor", wp));
      m.metallic = mf.value_or(1.0f);
      TRY_ASSIGN(auto rf, r.opt_float(*pbr, "roughnessFactor", wp));
      m.roughness = rf.value_or(1.0f);
      TRY_ASSIGN(m.base_color_texture, r.texture_info(*pbr, "baseColorTexture", wp));
      TRY_ASSIGN(m.metallic_roughness_texture, r.texture_info(*pbr, "metallicRoughnessTexture", wp));
    }
    TRY_ASSIGN(auto em, r.opt_floats(e, "emissiveFactor", 3, w));
    if (em) m.emissive = {(*em)[0], (*em)[1], (*em)[2]};
    TRY_ASSIGN(m.normal_texture, r.texture_info(e, "normalTexture", w));
    TRY_ASSIGN(m.occlusion_texture, r.texture_info(e, "occlusionTexture", w));
    TRY_ASSIGN(m.emissive_texture, r.texture_info(e, "emissiveTexture", w));
    doc.materials.push_back(std::move(m));
    return ok_status();
  }));
  TRY(each("meshes", [&](const json& e, const std::string& w) -> Status {
    GltfMesh m;
    TRY_ASSIGN(const json* prims, r.array_member(e, "primitives", w));
    // An absent list and an empty one are both refused, so a parsed mesh has at least one
    // primitive.
    if (prims == nullptr || prims->empty()) return Error(w + ": mesh has no primitives");
    std::size_t i = 0;
    for (const auto& p : *prims) {
      std::string wp = w + ".primitives[" + std::to_string(i++) + "]";
      if (!p.is_object()) return Error(wp + " must be an object");
      GltfPrimitive prim;
      auto attrs = p.find("attributes");
      if (attrs == p.end()) return Error(wp + ": missing attributes");
      TRY_ASSIGN(prim.attributes, r.attributes(*attrs, wp + ".attributes"));
      TRY_ASSIGN(prim.indices, r.opt_index(p, "indices", n.accessors, wp));
      TRY_ASSIGN(prim.material, r.opt_index(p, "material", n.materials, wp));
      TRY_ASSIGN(auto mode, r.opt_uint(p, "mode", wp));
      // Mode 4 is a triangle list in glTF and is the standard's default. Valid modes run from 0
      // (points) to 6 (triangle fan).
      prim.mode = mode.value_or(4);
      if (prim.mode > 6) return Error(wp + ": invalid mode " + std::to_string(prim.mode));
      TRY_ASSIGN(const json* targets, r.array_member(p, "targets", wp));
      if (targets != nullptr) {
        std::size_t t = 0;
        for (const auto& target : *targets) {
          TRY_ASSIGN(auto ta, r.attributes(target, wp + ".targets[" + std::to_string(t++) + "]"));
          prim.targets.push_back(std::move(ta));
        }
      }
      m.primitives.push_back(std::move(prim));
    }
    // Size 0 turns off the length check in opt_floats. The number of weights is not compared with
    // the number of morph targets here.
    TRY_ASSIGN(m.weights, r.opt_floats(e, "weights", 0, w));
    doc.meshes.push_back(std::move(m));
    return ok_status();
  }));
  TRY(each("nodes", [&](const json& e, const std::string& w) -> Status {
    GltfNode node;
    TRY_ASSIGN(node.name, r.opt_string(e, "name", w));
    TRY_ASSIGN(auto matrix, r.opt_floats(e, "matrix", 16, w));
    if (matrix) {
      Mat4 m;
      // The 16 values are copied in file order, which glTF defines as column by column. The size
      // given to opt_floats guarantees that exactly 16 are present.
      std::copy(matrix->begin(), matrix->end(), m.begin());
      node.matrix = m;
    }
    TRY_ASSIGN(auto t, r.opt_floats(e, "translation", 3, w));
    // Translation, rotation and scale are read even when a matrix is present. Absent ones keep the
    // initial values of GltfNode.
    if (t) node.translation = {(*t)[0], (*t)[1], (*t)[2]};
    TRY_ASSIGN(auto q, r.opt_floats(e, "rotation", 4, w));
    if (q) node.rotation = {(*q)[0], (*q)[1], (*q)[2], (*q)[3]};
    TRY_ASSIGN(auto s, r.opt_floats(e, "scale", 3, w));
    if (s) node.scale = {(*s)[0], (*s)[1], (*s)[2]};
    TRY_ASSIGN(const json* children, r.array_member(e, "children", w));
    if (children != nullptr) {
      node.children.reserve(children->size());
      for (const auto& c : *children) {
        // Only the range of a child index is checked here; cycles or a node with two parents would
        // not be noticed by this loop.
        TRY_ASSIGN(std::size_t ci, r.index_value(c, n.nodes, w + ".children"));
        node.children.push_back(ci);
      }
    }
    TRY_ASSIGN(node.mesh, r.opt_index(e, "mesh", n.meshes, w));
    TRY_ASSIGN(node.skin, r.opt_index(e, "skin", n.skins, w));
    TRY_ASSIGN(node.weights, r.opt_floats(e, "weights", 0, w));
    if (auto ex = e.find("extensions"); ex != e.end() && ex->is_object()) {
      // Records only that the extension is present; its attributes are not read.
      node.gpu_instancing = ex->contains("EXT_mesh_gpu_instancing");
    }
    doc.nodes.push_back(std::move(node));
    return ok_status();
  }));
  TRY(each("skins", [&](const json& e, const std::string& w) -> Status {
    GltfSkin skin;
    TRY_ASSIGN(skin.inverse_bind_matrices, r.opt_index(e, "inverseBindMatrices", n.accessors, w));
    TRY_ASSIGN(const json* joints, r.array_member(e, "joints", w));
    if (joints == nullptr) return Error(w + ": missing joints");
    for (const auto& j : *joints) {
      TRY_ASSIGN(std::size_t ji, r.index_value(j, n.nodes, w + ".joints"));
      // File order matters: glTF vertex joint numbers are positions in this list, not node
      // indices.
      skin.joints.push_back(ji);
    }
    doc.skins.push_back(std::move(skin));
    return ok_status();
  }));
  TRY(each("animations", [&](const json& e, const std::string& w) -> Status {
    GltfAnimation anim;
    TRY_ASSIGN(anim.name, r.opt_string(e, "name", w));
    TRY_ASSIGN(const json* samplers, r.array_member(e, "samplers", w));
    TRY_ASSIGN(const json* channels, r.array_member(e, "channels", w));
    if (samplers == nullptr || channels == nullptr) return Error(w + ": missing samplers or channels");
    std::size_t i = 0;
    // Samplers must be read before channels, because a channel's sampler index is checked against
    // anim.samplers.size().
    for (const auto& s : *samplers) {
      std::string ws = w + ".samplers[" + std::to_string(i++) + "]";
      if (!s.is_object()) return Error(ws + " must be an object");
      GltfSampler sampler;
      TRY_ASSIGN(sampler.input, r.req_index(s, "input", n.accessors, ws));
      TRY_ASSIGN(sampler.output, r.req_index(s, "output", n.accessors, ws));
      TRY_ASSIGN(auto interp, r.opt_string(s, "interpolation", ws));
      // An absent interpolation means LINEAR, as glTF specifies; an unknown name is an error and
      // is not replaced by the default.
      std::string mode = interp.value_or("LINEAR");
      if (mode == "LINEAR") {
        sampler.interpolation = GltfInterpolation::linear;
      } else if (mode == "STEP") {
        sampler.interpolation = GltfInterpolation::step;
      } else if (mode == "CUBICSPLINE") {
        sampler.interpolation = GltfInterpolation::cubic_spline;
      } else {
        return Error(ws + ": unknown interpolation " + mode);
      }
      anim.samplers.push_back(sampler);
    }
    i = 0;
    for (const auto& c : *channels) {
      std::string wc = w + ".channels[" + std::to_string(i++) + "]";
      if (!c.is_object()) return Error(wc + " must be an object");
      GltfChannel ch;
      TRY_ASSIGN(ch.sampler, r.req_index(c, "sampler", anim.samplers.size(), wc));
      auto target = c.find("target");
      if (target == c.end() || !target->is_object()) return Error(wc + ": missing target");
      // The target node is optional, so a channel may end up with no node; the path is required.
      TRY_ASSIGN(ch.node, r.opt_index(*target, "node", n.nodes, wc + ".target"));
      TRY_ASSIGN(auto path, r.opt_string(*target, "path", wc + ".target"));
      if (!path) return Error(wc + ": missing target path");
      if (*path == "translation") {
        ch.path = GltfPath::translation;
      } else if (*path == "rotation") {
        ch.path = GltfPath::rotation;
      } else if (*path == "scale") {
        ch.path = GltfPath::scale;
      } else if (*path == "weights") {
        ch.path = GltfPath::weights;
      } else {
        return Error(wc + ": unsupported target path " + *path);
      }
      anim.channels.push_back(ch);
    }
    doc.animations.push_back(std::move(anim));
    return ok_status();
  }));
  TRY(each("scenes", [&](const json& e, const std::string& w) -> Status {
    GltfScene scene;
    TRY_ASSIGN(const json* nodes, r.array_member(e, "nodes", w));
    if (nodes != nullptr) {
      for (const auto& nd : *nodes) {
        TRY_ASSIGN(std::size_t ni, r.index_value(nd, n.nodes, w + ".nodes"));
        scene.nodes.push_back(ni);
      }
    }
    doc.scenes.push_back(std::move(scene));
    return ok_status();
  }));
  TRY_ASSIGN(doc.scene, r.opt_index(root, "scene", n.scenes, "document"));
  return ok_status();
}

// Where an accessor's (or a sparse part's) bytes lie, checked against the buffer data.
struct ByteRange {
  const char* data = nullptr;
  std::uint64_t stride = 0;
};

// Finds the first element and the stride of `count` elements inside a view, or returns nullopt
// when the view leaves its buffer or the elements leave the view. `view_index` must be valid.
// `stride_override` takes precedence over the view's own stride, which in turn takes precedence
// over tight packing.
std::optional<ByteRange> locate(const GltfDocument& doc, GltfBufferData buffers, std::size_t view_index,
                                std::uint64_t offset, std::uint64_t count, std::uint64_t element_size,
                                std::optional<std::uint64_t> stride_override) {
  const GltfBufferView& view = doc.buffer_views[view_index];
  if (view.buffer >= buffers.size()) return std::nullopt;
  std::string_view data = buffers[view.buffer];
  // Written as a subtraction because byte_offset + byte_length could wrap around in 64 bits. The
  // first test keeps the subtraction from going below zero.
  if (view.byte_offset > data.size() || view.byte_length > data.size() - view.byte_offset) return std::nullopt;
  std::uint64_t stride = stride_override.value_or(view.byte_stride.value_or(element_size));
  if (count > 0) {
    // The last element needs only its own size, not a full stride. Three 12-byte elements at
    // stride 16 and offset 4 end at 2 * 16 + 4 + 12 = 48, so a 48-byte view is enough. The 128-bit
    // arithmetic holds the result for any 64-bit count, stride and offset. The enclosing test for
    // count > 0 keeps count - 1 from wrapping.
    unsigned __int128 end = static_cast<unsigned __int128>(count - 1) * stride + offset + element_size;
    if (end > view.byte_length) return std::nullopt;
  }
  return ByteRange{data.data() + view.byte_offset + offset, stride};
}

// Maps a normalized integer to 0..1 when unsigned and -1..1 when signed. The signed range has one
// extra negative value: -128 / 127 is about -1.008 and is clamped to -1. Types without a
// normalized form are simply cast.
template <class T>
float normalized_value(T v) {
  if constexpr (std::is_same_v<T, std::int8_t>) return std::max(static_cast<float>(v) / 127.0f, -1.0f);
  if constexpr (std::is_same_v<T, std::uint8_t>) return static_cast<float>(v) / 255.0f;
  if constexpr (std::is_same_v<T, std::int16_t>) return std::max(static_cast<float>(v) / 32767.0f, -1.0f);
  if constexpr (std::is_same_v<T, std::uint16_t>) return static_cast<float>(v) / 65535.0f;
  return static_cast<float>(v);
}

// Writes count * comps values to `out` without gaps, whatever the source stride is. `at` must come
// from a successful locate, since no bounds are checked here.
template <class T, class Out>
void copy_elements(const ByteRange& at, std::uint64_t count, unsigned comps, bool normalized, Out* out) {
  if constexpr (std::is_same_v<T, Out>) {
    // When type and layout already match, one block copy does the work. Float VEC3 at stride 12
    // goes this way; at stride 16 the gaps have to be skipped by the loop below.
    if (at.stride == comps * sizeof(T)) {
      if (count > 0) std::memcpy(out, at.data, count * comps * sizeof(T));
      return;
    }
  }
  for (std::uint64_t e = 0; e < count; ++e) {
    const char* p = at.data + e * at.stride;
    for (unsigned c = 0; c < comps; ++c) {
      T raw;
      // Copied through memcpy because the source address need not be aligned for T.
      std::memcpy(&raw, p + c * sizeof(T), sizeof(T));
      if constexpr (std::is_same_v<Out, float>) {
        out[e * comps + c] = normalized ? normalized_value(raw) : static_cast<float>(raw);
      } else {
        // Integer outputs take the raw value and ignore the normalized flag.
        out[e * comps + c] = static_cast<Out>(raw);
      }
    }
  }
}

// Turns the runtime component code into a compile-time element type for copy_elements. Returns
// false without writing when float data is asked for as integers.
template <class Out>
bool copy_by_component(int component, const ByteRange& at, std::uint64_t count, unsigned comps, bool normalized,
                       Out* out) {
  return visit_component_type(component, [&](auto element) {
    using T = typename decltype(element)::type;
    // Float values are never read into integer outputs (indices, joints).
    if constexpr (std::is_same_v<T, float> && !std::is_same_v<Out, float>) {
      return false;
    } else {
      copy_elements<T>(at, count, comps, normalized, out);
      return true;
    }
  });
}

// Reads the base elements, or zeros when there is no buffer view, and then overwrites the elements
// the sparse part lists. `out` must have room for count * components values. After a false return
// its contents may be partly written and should not be used.
template <class Out>
bool read_accessor(const GltfDocument& doc, GltfBufferData buffers, std::size_t index, Out* out) {
  const GltfAccessor& a = doc.accessors[index];
  std::uint64_t element_size = static_cast<std::uint64_t>(a.components) * component_size(a.component);
  if (a.buffer_view) {
    auto at = locate(doc, buffers, *a.buffer_view, a.byte_offset, a.count, element_size, std::nullopt);
    if (!at || !copy_by_component(a.component, *at, a.count, a.components, a.normalized, out)) return false;
  } else {
    // Elements that the sparse part does not replace keep these zeros, as glTF defines for an
    // accessor without a view.
    std::fill(out, out + a.count * a.components, Out{});
  }
  if (a.sparse && a.sparse->count > 0) {
    const GltfSparse& s = *a.sparse;
    // Passing the element size as stride makes sparse data tightly packed, whatever stride the
    // view states. The values below are located the same way.
    auto idx_at = locate(doc, buffers, s.indices_view, s.indices_offset, s.count, component_size(s.indices_component),
                         component_size(s.indices_component));
    auto val_at = locate(doc, buffers, s.values_view, s.values_offset, s.count, element_size, element_size);
    if (!idx_at || !val_at) return false;
    std::vector<std::uint32_t> targets(s.count);
    copy_by_component(s.indices_component, *idx_at, s.count, 1, false, targets.data());
    // The values are converted into their own array first, with the accessor's type and normalized
    // flag, so that they match the base elements already in `out`.
    std::vector<Out> replaced(s.count * a.components);
    if (!copy_by_component(a.component, *val_at, s.count, a.components, a.normalized, replaced.data())) return false;
    for (std::uint64_t k = 0; k < s.count; ++k) {
      // Element numbers come straight from the buffer, so each one is checked before it is used as
      // a write position. Target 5 with 3 components writes to out[15] through out[17]. If a
      // number occurs twice, the later value stays.
      if (targets[k] >= a.count) return false;
      std::memcpy(out + static_cast<std::uint64_t>(targets[k]) * a.components, replaced.data() + k * a.components,
                  a.components * sizeof(Out));
    }
  }
  return true;
}

}  // namespace

// Splits the container, parses its JSON chunk and builds the document from it. The JSON value is
// dropped on return, so the records hold their own copies of the strings and numbers they need.
Result<GltfDocument> parse_gltf_document(std::string_view glb) {
  TRY_ASSIGN(GlbChunks chunks, split_glb(glb));
  TRY_ASSIGN(json root, parse_model_json(chunks.json));
  GltfDocument doc;
  doc.bin = chunks.bin;
  // Errors found by the checks come back as results through TRY. The catch is for what the JSON
  // library throws itself, so that callers see one kind of failure.
  try {
    TRY(parse_document(root, doc));
  } catch (const json::exception& e) {
    return Error(json_error_text(e));
  }
  return doc;
}

// Makes the same locate checks as read_accessor without reading an element, so no output array is
// needed. The sparse element numbers are not inspected, which means a read can still fail after
// this returns true.
bool accessor_readable(const GltfDocument& doc, GltfBufferData buffers, std::size_t accessor) {
  const GltfAccessor& a = doc.accessors[accessor];
  std::uint64_t element_size = static_cast<std::uint64_t>(a.components) * component_size(a.component);
  if (a.buffer_view && !locate(doc, buffers, *a.buffer_view, a.byte_offset, a.count, element_size, std::nullopt)) {
    return false;
  }
  if (a.sparse && a.sparse->count > 0) {
    const GltfSparse& s = *a.sparse;
    std::uint64_t index_size = component_size(s.indices_component);
    if (!locate(doc, buffers, s.indices_view, s.indices_offset, s.count, index_size, index_size) ||
        !locate(doc, buffers, s.values_view, s.values_offset, s.count, element_size, element_size)) {
      return false;
    }
  }
  return true;
}

// `out` must hold count * components floats. Integer data is converted, and scaled as well when
// the accessor is normalized.
bool read_accessor_floats_into(const GltfDocument& doc, GltfBufferData buffers, std::size_t accessor, float* out) {
  return read_accessor<float>(doc, buffers, accessor, out);
}

bool read_accessor_uints_into(const GltfDocument& doc, GltfBufferData buffers, std::size_t accessor,
                              std::uint32_t* out) {
  const GltfAccessor& a = doc.accessors[accessor];
  // Signed types are refused as well as float, because a stored -1 would otherwise turn into
  // 4294967295.
  if (a.component != kGltfUnsignedByte && a.component != kGltfUnsignedShort && a.component != kGltfUnsignedInt) {
    return false;
  }
  return read_accessor<std::uint32_t>(doc, buffers, accessor, out);
}

std::optional<std::vector<float>> read_accessor_floats(const GltfDocument& doc, GltfBufferData buffers,
                                                       std::size_t accessor) {
  const GltfAccessor& a = doc.accessors[accessor];
  // For an accessor with a buffer view, the count has been matched against real bytes by this
  // point, so a huge count in a small file gives nullopt and not a huge allocation.
  if (!accessor_readable(doc, buffers, accessor)) return std::nullopt;  // before allocating
  std::vector<float> out(a.count * a.components);
  if (!read_accessor_floats_into(doc, buffers, accessor, out.data())) return std::nullopt;
  return out;
}

// The unsigned counterpart of read_accessor_floats. Signed and float accessors also end in
// nullopt, through the type check in read_accessor_uints_into. 8- and 16-bit values are widened to
// 32 bits.
std::optional<std::vector<std::uint32_t>> read_accessor_uints(const GltfDocument& doc, GltfBufferData buffers,
                                                              std::size_t accessor) {
  const GltfAccessor& a = doc.accessors[accessor];
  if (!accessor_readable(doc, buffers, accessor)) return std::nullopt;  // before allocating
  std::vector<std::uint32_t> out(a.count * a.components);
  if (!read_accessor_uints_into(doc, buffers, accessor, out.data())) return std::nullopt;
  return out;
}

}  // namespace tandrel::native_model
