/*
 * Writes a scene as one FBX document, model.fbx, by streaming nested records to a size-capped
 * writer. write_fbx_document checks the scene, opens the file and writes header, settings,
 * objects, connections and footer in that order. The object writers share one FbxWriteContext:
 * nodes, materials, meshes and animations each write their records at once and only note in
 * ctx.connections how the objects link up, and that list becomes a section of its own after the
 * last object. Objects that others refer to by index get IDs computed from that index, while the
 * rest draw theirs from the counter behind take_id. Meshes must come before animations, because
 * the morph channel IDs that write_blend_shapes stores are what the animation curves attach to.
 */
#include "native_model/fbx.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "native_model/fbx_container.hpp"

// Records nest as lambdas, and a lambda inside TRY's own expression would shadow its local; this
// variant gives every expansion its own name.
#define FBX_TRY_NAMED(name, ...)              \
  do {                                        \
    if (auto&& name = (__VA_ARGS__); !name) { \
      return std::move(name).error();         \
    }                                         \
  } while (false)
// The do/while form makes an expansion a single statement, so it may be the whole body of an
// unbraced if or for, as several writers below use it. Inside a lambda it returns from that lambda
// only, so the enclosing call needs its own FBX_TRY or return to pass the failure on.
#define FBX_TRY(...) FBX_TRY_NAMED(TANDREL_CONCAT(fbx_status_, __COUNTER__), __VA_ARGS__)

namespace tandrel::native_model {

namespace {

using P = FbxProperty;

// The KTime unit of FBX. Common frame rates divide it evenly: one frame at 30 per second is
// 1,539,538,600 ticks.
constexpr double kFbxTicksPerSecond = 46'186'158'000.0;

// The result is the material property a texture is connected to, so it decides which channel a
// reader feeds with the image. The Maya names serve the roughness, metallic and occlusion maps,
// for which the phong material written here has no property of its own.
std::string_view material_property_of(TextureSlot slot) {
  switch (slot) {
    case TextureSlot::map_Kd:
      return "DiffuseColor";
    case TextureSlot::map_Pr:
      return "Maya|TEX_roughness_map";
    case TextureSlot::map_Pm:
      return "Maya|TEX_metallic_map";
    case TextureSlot::norm:
      return "NormalMap";
    case TextureSlot::map_AO:
      return "Maya|TEX_ao_map";
    case TextureSlot::map_Ke:
      return "EmissiveColor";
  }
  // Reached only by a slot value without a case above, which is then treated as a diffuse map.
  return "DiffuseColor";
}

// Opens a record, runs `body` for its nested records and closes it.
template <class Body>
Status nested(CappedFileWriter& w, std::string_view name, std::initializer_list<FbxProperty> props, Body&& body) {
  // The mark ties the closing call to this record. If `body` fails, the record stays open and the
  // file is incomplete, so the error has to travel up and end the whole document.
  TRY_ASSIGN(const FbxNodeMark mark, open_fbx_node(w, name, props));
  FBX_TRY(body());
  return close_fbx_node(w, mark);
}

// A P row holds name, type, label, flags and then the value. The type text and the stored value
// must agree: "int" goes with an Int32 property.
Status write_int_row(CappedFileWriter& w, std::string_view name, std::int32_t value) {
  return write_fbx_node(w, "P",
                        {P::string(name), P::string("int"), P::string("Integer"), P::string(""), P::int32(value)});
}

// Times are Int64 tick counts as made by fbx_time, not seconds.
Status write_time_row(CappedFileWriter& w, std::string_view name, std::int64_t value) {
  return write_fbx_node(w, "P",
                        {P::string(name), P::string("KTime"), P::string("Time"), P::string(""), P::int64(value)});
}

// 7400 stands for FBX 7.4. Binary FBX changes to 64-bit record offsets at 7500, so this number is
// tied to the record layout and cannot be raised by itself.
Status write_header_extension(CappedFileWriter& w) {
  return nested(w, "FBXHeaderExtension", {}, [&]() -> Status {
    FBX_TRY(write_fbx_node(w, "FBXHeaderVersion", {P::int32(1003)}));
    FBX_TRY(write_fbx_node(w, "FBXVersion", {P::int32(7400)}));
    return write_fbx_node(w, "Creator", {P::string("Tandrel native CLI")});
  });
}

// Axes are numbered 0 for X, 1 for Y and 2 for Z, so these rows declare a right-handed scene with
// Y up and Z to the front. The unit factor counts centimetres: 100 makes one scene unit a metre.
// Positions are written unscaled and depend on these rows to be read at the right size and
// orientation.
Status write_global_settings(CappedFileWriter& w) {
  return nested(w, "GlobalSettings", {}, [&]() -> Status {
    FBX_TRY(write_fbx_node(w, "Version", {P::int32(1000)}));
    return nested(w, "Properties70", {}, [&]() -> Status {
      FBX_TRY(write_int_row(w, "UpAxis", 1));
      FBX_TRY(write_int_row(w, "UpAxisSign", 1));
      FBX_TRY(write_int_row(w, "FrontAxis", 2));
      FBX_TRY(write_int_row(w, "FrontAxisSign", 1));
      FBX_TRY(write_int_row(w, "CoordAxis", 0));
      FBX_TRY(write_int_row(w, "CoordAxisSign", 1));
      FBX_TRY(write_fbx_number_row(w, "UnitScaleFactor", "double", 100.0));
      return write_fbx_number_row(w, "OriginalUnitScaleFactor", "double", 100.0);
    });
  });
}

// RootNode 0 names the implicit scene root. No Model record carries that ID; objects without a
// parent are connected to 0 instead.
Status write_documents(CappedFileWriter& w) {
  return nested(w, "Documents", {}, [&]() -> Status {
    FBX_TRY(write_fbx_node(w, "Count", {P::int32(1)}));
    return nested(w, "Document", {P::int64(1), P::string("Scene"), P::string("Scene")},
                  [&]() -> Status { return write_fbx_node(w, "RootNode", {P::int64(0)}); });
  });
}

// "OO" links an object to an object, "OP" links it to a named property of the parent. The child's
// ID comes first in both, and swapping the two would turn the scene graph upside down.
Status write_connections(CappedFileWriter& w, const std::vector<FbxConnection>& connections) {
  return nested(w, "Connections", {}, [&]() -> Status {
    for (const auto& c : connections) {
      if (c.property) {
        FBX_TRY(
            write_fbx_node(w, "C", {P::string("OP"), P::int64(c.child), P::int64(c.parent), P::string(*c.property)}));
      } else {
        FBX_TRY(write_fbx_node(w, "C", {P::string("OO"), P::int64(c.child), P::int64(c.parent)}));
      }
    }
    return Status{};
  });
}

// --- A. nodes -----------------------------------------------------------------------------

Status write_nodes(FbxWriteContext& ctx, CappedFileWriter& w) {
  const auto& nodes = ctx.scene.nodes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SceneNode& node = nodes[i];
    // Computed from the index rather than drawn from the counter, so a node can name a parent that
    // is written later, and meshes, skins and animations can find it without a lookup table.
    const std::int64_t id = fbx_node_model_id(i);
    // FBX has no matrix on a node, only separate translation, rotation and scaling, so the local
    // matrix is split. Shear has no place in the three parts and is lost.
    const FbxTransform t = split_fbx_transform(node.local);
    const std::string name = fbx_object_name(node.name, "Model");
    FBX_TRY(nested(
        w, "Model", {P::int64(id), P::string(name), P::string(node.is_joint ? "LimbNode" : "Null")}, [&]() -> Status {
          FBX_TRY(write_fbx_node(w, "Version", {P::int32(232)}));
          return nested(w, "Properties70", {}, [&]() -> Status {
            FBX_TRY(write_fbx_vector_row(w, "Lcl Translation", "Lcl Translation", t.translation));
            FBX_TRY(write_fbx_vector_row(w, "Lcl Rotation", "Lcl Rotation", t.rotation_degrees));
            FBX_TRY(write_fbx_vector_row(w, "Lcl Scaling", "Lcl Scaling", t.scale));
            // An enum row carries an Int32; readers refuse a Double here.
            return write_fbx_node(
                w, "P", {P::string("InheritType"), P::string("enum"), P::string(""), P::string("A"), P::int32(1)});
          });
        }));
    // A node without a parent hangs off 0, the scene root. The empty third field leaves the
    // property unset, which makes this an "OO" link.
    ctx.connections.push_back({id, node.parent ? fbx_node_model_id(*node.parent) : 0, {}});
    if (node.is_joint) {
      // "LimbNode" on the Model is not enough: the skeleton type sits in a separate attribute
      // object that must be connected to the joint's Model.
      const std::int64_t attr = fbx_node_attribute_id(i);
      const std::string attr_name = fbx_object_name(node.name, "NodeAttribute");
      FBX_TRY(nested(w, "NodeAttribute", {P::int64(attr), P::string(attr_name), P::string("LimbNode")},
                     [&]() -> Status { return write_fbx_node(w, "TypeFlags", {P::string("Skeleton")}); }));
      ctx.connections.push_back({attr, id, {}});
    }
  }
  return {};
}

// --- B. materials and textures ---------------------------------------------------------------

Status write_materials(FbxWriteContext& ctx, CappedFileWriter& w) {
  const auto& materials = ctx.scene.materials;
  for (std::size_t k = 0; k < materials.size(); ++k) {
    const SceneMaterial& m = materials[k];
    const std::int64_t id = fbx_material_id(k);
    const std::string name = fbx_object_name("Material_" + std::to_string(k), "Material");
    FBX_TRY(nested(w, "Material", {P::int64(id), P::string(name), P::string("")}, [&]() -> Status {
      FBX_TRY(write_fbx_node(w, "Version", {P::int32(102)}));
      FBX_TRY(write_fbx_node(w, "ShadingModel", {P::string("phong")}));
      return nested(w, "Properties70", {}, [&]() -> Status {
        const float alpha = m.base_color[3];
        // Scene colours are linear while the file carries sRGB, so diffuse and emissive are both
        // converted. Alpha is a coverage value and stays as it is.
        FBX_TRY(write_fbx_vector_row(w, "DiffuseColor", "Color",
                                     linear_to_srgb3({m.base_color[0], m.base_color[1], m.base_color[2]})));
        FBX_TRY(write_fbx_number_row(w, "Opacity", "Number", alpha));
        // Opacity and transparency are complements: an alpha of 0.25 gives Opacity 0.25 and
        // TransparencyFactor 0.75. Both are written since readers differ in which one they look
        // at.
        FBX_TRY(write_fbx_number_row(w, "TransparencyFactor", "Number", 1.0 - static_cast<double>(alpha)));
        FBX_TRY(write_fbx_number_row(w, "Roughness", "Number", m.roughness));
        FBX_TRY(write_fbx_number_row(w, "Metalness", "Number", m.metallic));
        // The metallic value goes out twice, once under its own name and once as the reflection
        // strength a phong material knows.
        FBX_TRY(write_fbx_number_row(w, "ReflectionFactor", "Number", m.metallic));
        // Phong has no roughness, so gloss is squared and scaled to 0..100: roughness 0 gives 100,
        // 0.5 gives 25 and 1 gives 0.
        const float gloss = 1.0f - m.roughness;
        FBX_TRY(write_fbx_number_row(w, "Shininess", "Number", gloss * gloss * 100.0f));
        return write_fbx_vector_row(w, "EmissiveColor", "Color", linear_to_srgb3(m.emissive));
      });
    }));
    for (std::size_t j = 0; j < m.textures.size(); ++j) {
      const SceneTexture& tex = m.textures[j];
      // Built from both indexes, so names are unique across materials: the first texture of
      // material 2 is texture_2_0.png. The name is only a label here, as the image bytes are
      // embedded in the Video record's Content.
      const std::string file = "texture_" + std::to_string(k) + "_" + std::to_string(j) + ".png";
      const std::int64_t video_id = fbx_video_id(k, j);
      const std::int64_t texture_id = fbx_texture_id(k, j);
      const std::string video_name = fbx_object_name(file, "Video");
      const std::string texture_name = fbx_object_name(file, "Texture");
      FBX_TRY(nested(w, "Video", {P::int64(video_id), P::string(video_name), P::string("Clip")}, [&]() -> Status {
        FBX_TRY(write_fbx_node(w, "Type", {P::string("Clip")}));
        FBX_TRY(write_fbx_node(w, "Filename", {P::string(file)}));
        FBX_TRY(write_fbx_node(w, "RelativeFilename", {P::string(file)}));
        return write_fbx_node(w, "Content", {P::raw(tex.png)});
      }));
      FBX_TRY(nested(w, "Texture", {P::int64(texture_id), P::string(texture_name), P::string("")}, [&]() -> Status {
        FBX_TRY(write_fbx_node(w, "Type", {P::string("TextureVideoClip")}));
        FBX_TRY(write_fbx_node(w, "Version", {P::int32(202)}));
        FBX_TRY(write_fbx_node(w, "TextureName", {P::string(texture_name)}));
        // Refers to the Video by name, so it must be the very string used in the Video record
        // above.
        FBX_TRY(write_fbx_node(w, "Media", {P::string(video_name)}));
        FBX_TRY(write_fbx_node(w, "FileName", {P::string(file)}));
        FBX_TRY(write_fbx_node(w, "RelativeFilename", {P::string(file)}));
        FBX_TRY(write_fbx_node(w, "ModelUVTranslation", {P::real64(0), P::real64(0)}));
        return write_fbx_node(w, "ModelUVScaling", {P::real64(1), P::real64(1)});
      }));
      // The image reaches the material in two steps: the Video feeds the Texture, and the Texture
      // feeds one property of the material. The second link is an "OP" one because the slot
      // chooses the property.
      ctx.connections.push_back({video_id, texture_id, {}});
      ctx.connections.push_back({texture_id, id, material_property_of(tex.slot)});
    }
  }
  return {};
}

// --- C. meshes --------------------------------------------------------------------------------

Status write_layer_element(CappedFileWriter& w, std::string_view record, std::string_view layer_name,
                           std::string_view data_name, const FbxProperty& data) {
  // "ByVertice" with "Direct" means entry i belongs to vertex i with no index list between them,
  // so `data` must hold one entry for each position of the mesh. The leading 0 is the element's
  // index, which the Layer record repeats as TypedIndex.
  return nested(w, record, {P::int32(0)}, [&]() -> Status {
    FBX_TRY(write_fbx_node(w, "Version", {P::int32(101)}));
    FBX_TRY(write_fbx_node(w, "Name", {P::string(layer_name)}));
    FBX_TRY(write_fbx_node(w, "MappingInformationType", {P::string("ByVertice")}));
    FBX_TRY(write_fbx_node(w, "ReferenceInformationType", {P::string("Direct")}));
    return write_fbx_node(w, data_name, {data});
  });
}

Status write_geometry(CappedFileWriter& w, const SceneMesh& mesh, std::size_t m) {
  const std::string name = fbx_object_name("Mesh_" + std::to_string(m), "Geometry");
  return nested(w, "Geometry", {P::int64(fbx_geometry_id(m)), P::string(name), P::string("Mesh")}, [&]() -> Status {
    FBX_TRY(write_fbx_node(w, "Vertices", {P::vec3_array(mesh.positions)}));
    // FBX marks the end of a polygon by storing its last index as the bitwise complement: triangle
    // 0, 1, 2 is written 0, 1, -3. That is why the indices do not go through int32_array.
    FBX_TRY(write_fbx_node(w, "PolygonVertexIndex", {P::polygon_index_array(mesh.indices)}));
    FBX_TRY(write_fbx_node(w, "GeometryVersion", {P::int32(124)}));
    // Optional data is left out entirely when empty. The tests here and those in the Layer record
    // below must stay the same, or the layer would name an element that does not exist or miss one
    // that does.
    if (!mesh.normals.empty())
      FBX_TRY(write_layer_element(w, "LayerElementNormal", "", "Normals", P::vec3_array(mesh.normals)));
    if (!mesh.uv0.empty()) FBX_TRY(write_layer_element(w, "LayerElementUV", "UVMap", "UV", P::uv_array(mesh.uv0)));
    if (!mesh.colors.empty())
      FBX_TRY(write_layer_element(w, "LayerElementColor", "Color", "Colors", P::color_array(mesh.colors)));
    static constexpr std::int32_t kZero[1] = {0};
    // "AllSame" with the single index 0 gives every polygon the first material connected to the
    // model. write_meshes connects exactly one, so 0 is the only valid index.
    FBX_TRY(nested(w, "LayerElementMaterial", {P::int32(0)}, [&]() -> Status {
      FBX_TRY(write_fbx_node(w, "Version", {P::int32(101)}));
      FBX_TRY(write_fbx_node(w, "Name", {P::string("")}));
      FBX_TRY(write_fbx_node(w, "MappingInformationType", {P::string("AllSame")}));
      FBX_TRY(write_fbx_node(w, "ReferenceInformationType", {P::string("IndexToDirect")}));
      return write_fbx_node(w, "Materials", {P::int32_array(kZero)});
    }));
    // The elements above take effect only when a layer lists them. Each entry is found by its type
    // and by index 0, the index under which the element was written.
    return nested(w, "Layer", {P::int32(0)}, [&]() -> Status {
      FBX_TRY(write_fbx_node(w, "Version", {P::int32(100)}));
      auto element = [&](std::string_view type) {
        return nested(w, "LayerElement", {}, [&]() -> Status {
          FBX_TRY(write_fbx_node(w, "Type", {P::string(type)}));
          return write_fbx_node(w, "TypedIndex", {P::int32(0)});
        });
      };
      FBX_TRY(element("LayerElementMaterial"));
      if (!mesh.normals.empty()) FBX_TRY(element("LayerElementNormal"));
      if (!mesh.uv0.empty()) FBX_TRY(element("LayerElementUV"));
      if (!mesh.colors.empty()) FBX_TRY(element("LayerElementColor"));
      return Status{};
    });
  });
}

// Vertex lists of every joint slot, built in one pass over the vertices.
struct ClusterLists {
  std::vector<std::size_t> begin;  // per joint slot, into the two lists below; size joints + 1
  // Vertex numbers. Slot s owns the range from begin[s] up to, but not including, begin[s + 1];
  // within it the numbers ascend without repeats, and `weights` runs parallel with shares of the
  // vertex's total weight.
  std::vector<std::int32_t> indexes;
  std::vector<double> weights;
};

// A counting sort: the same walk over the influences runs twice, first to count the entries of
// each slot and then to place them, so no slot needs a vector of its own. A vertex that names a
// slot more than once gets one merged entry. Joints {0, 1, 0, 0} with weights {0.5, 0.25, 0.25, 0}
// yield 0.75 for slot 0 and 0.25 for slot 1.
ClusterLists build_cluster_lists(const SceneMesh& mesh, std::size_t joint_count) {
  ClusterLists out;
  // A vertex needs both joints and weights; any tail present in only one of the lists is ignored.
  const std::size_t n = std::min(mesh.joints.size(), mesh.weights.size());
  // One element longer than the slots: counts are stored one place up, so that summing them in
  // place turns the array into start offsets.
  std::vector<std::size_t> counts(joint_count + 1, 0);
  auto for_each_influence = [&](auto&& emit) {
    for (std::size_t v = 0; v < n; ++v) {
      const Joints4& j = mesh.joints[v];
      const Vec4& wt = mesh.weights[v];
      const float total = wt[0] + wt[1] + wt[2] + wt[3];
      for (int a = 0; a < 4; ++a) {
        bool seen = false;
        for (int b = 0; b < a; ++b) seen = seen || j[b] == j[a];
        // A repeated slot was already summed at its first appearance. A slot beyond the skin's
        // joints has no cluster and is skipped, though its weight still counts in `total`.
        if (seen || j[a] >= joint_count) continue;
        float w = 0.0f;
        for (int b = a; b < 4; ++b)
          if (j[b] == j[a]) w += wt[b];
        // Drops unused slots, and with non-negative weights also keeps the division sound: a sum
        // above zero implies a total above zero, so a vertex whose weights are all 0 emits
        // nothing.
        if (w > 0.0f) emit(j[a], v, static_cast<double>(w / total));
      }
    }
  };
  for_each_influence([&](std::size_t s, std::size_t, double) { ++counts[s + 1]; });
  // With two entries for slot 0 and one for slot 1, counts goes from {0, 2, 1} to {0, 2, 3}: slot
  // 0 starts at 0, slot 1 at 2, and the last element is the total.
  for (std::size_t s = 0; s < joint_count; ++s) counts[s + 1] += counts[s];
  out.begin = counts;
  out.indexes.resize(counts[joint_count]);
  out.weights.resize(counts[joint_count]);
  // Separate write cursors, one for each slot, so `begin` keeps the start offsets while the lists
  // fill up.
  std::vector<std::size_t> fill(counts.begin(), counts.end() - 1);
  for_each_influence([&](std::size_t s, std::size_t v, double w) {
    out.indexes[fill[s]] = static_cast<std::int32_t>(v);
    out.weights[fill[s]] = w;
    ++fill[s];
  });
  return out;
}

// Requires mesh.skin to be set, which write_meshes tests. One Skin deformer hangs off the
// geometry, one Cluster for each joint hangs off the skin, and a BindPose records where the mesh
// and joints stood when they were bound.
Status write_skin(FbxWriteContext& ctx, CappedFileWriter& w, const SceneMesh& mesh, std::size_t m) {
  const SceneSkin& skin = ctx.scene.skins[*mesh.skin];
  const std::size_t joint_count = skin.joints.size();
  std::vector<std::array<double, 16>> links;  // inverse bind matrices inverted, per joint slot
  links.reserve(joint_count);
  // All matrices are checked and inverted before the first skin record is written. The inverse of
  // an inverse bind matrix is the joint's global matrix at bind time, needed both for
  // TransformLink and for the pose; a singular matrix has none and fails the export.
  for (std::size_t s = 0; s < joint_count; ++s) {
    if (s >= skin.inverse_bind_matrices.size()) return Error("missing inverse bind");
    const auto inverse = mat4_inverse(skin.inverse_bind_matrices[s]);
    if (!inverse) return Error("invalid inverse bind matrices");
    links.push_back(matrix_to_f64(*inverse));
  }

  const std::int64_t skin_id = ctx.take_id();
  const std::string skin_name = fbx_object_name("Skin", "Deformer");
  FBX_TRY(nested(w, "Deformer", {P::int64(skin_id), P::string(skin_name), P::string("Skin")}, [&]() -> Status {
    FBX_TRY(write_fbx_node(w, "Version", {P::int32(101)}));
    // The spelling "Acuracy" is the format's own and must not be corrected.
    return write_fbx_node(w, "Link_DeformAcuracy", {P::real64(50.0)});
  }));
  ctx.connections.push_back({skin_id, fbx_geometry_id(m), {}});

  const ClusterLists lists = build_cluster_lists(mesh, joint_count);
  const std::string cluster_name = fbx_object_name("Cluster", "SubDeformer");
  // A joint that moves no vertex still gets a cluster, with empty lists, so the skin keeps its
  // full set of joints.
  for (std::size_t s = 0; s < joint_count; ++s) {
    const std::int64_t cluster_id = ctx.take_id();
    const std::size_t b = lists.begin[s], e = lists.begin[s + 1];
    // The mesh is bound at the identity, as the pose below states, so the inverse bind matrix can
    // serve as Transform unchanged, with its inverse as TransformLink.
    const auto transform = matrix_to_f64(skin.inverse_bind_matrices[s]);
    FBX_TRY(
        nested(w, "Deformer", {P::int64(cluster_id), P::string(cluster_name), P::string("Cluster")}, [&]() -> Status {
          FBX_TRY(write_fbx_node(w, "Version", {P::int32(100)}));
          FBX_TRY(write_fbx_node(w, "Indexes", {P::int32_array(std::span(lists.indexes).subspan(b, e - b))}));
          FBX_TRY(write_fbx_node(w, "Weights", {P::float64_array(std::span(lists.weights).subspan(b, e - b))}));
          FBX_TRY(write_fbx_node(w, "Transform", {P::float64_array(transform)}));
          return write_fbx_node(w, "TransformLink", {P::float64_array(links[s])});
        }));
    ctx.connections.push_back({cluster_id, skin_id, {}});
    // Here the joint's Model is the child and the cluster the parent, the reverse of what the
    // scene tree might suggest: this link tells the cluster which joint drives it.
    ctx.connections.push_back({fbx_node_model_id(skin.joints[s]), cluster_id, {}});
  }

  const std::int64_t pose_id = ctx.take_id();
  const std::string pose_name = fbx_object_name("BindPose", "Pose");
  const auto identity = matrix_to_f64(kIdentityMatrix);
  return nested(w, "Pose", {P::int64(pose_id), P::string(pose_name), P::string("BindPose")}, [&]() -> Status {
    FBX_TRY(write_fbx_node(w, "Type", {P::string("BindPose")}));
    FBX_TRY(write_fbx_node(w, "Version", {P::int32(100)}));
    // Must equal the number of PoseNode records that follow: the mesh's own model plus each joint,
    // so a skin with 3 joints gives 4.
    FBX_TRY(write_fbx_node(w, "NbPoseNodes", {P::int32(static_cast<std::int32_t>(joint_count + 1))}));
    auto pose_node = [&](std::int64_t node_id, const std::array<double, 16>& matrix) {
      return nested(w, "PoseNode", {}, [&]() -> Status {
        FBX_TRY(write_fbx_node(w, "Node", {P::int64(node_id)}));
        return write_fbx_node(w, "Matrix", {P::float64_array(matrix)});
      });
    };
    FBX_TRY(pose_node(fbx_mesh_model_id(m), identity));
    for (std::size_t s = 0; s < joint_count; ++s) FBX_TRY(pose_node(fbx_node_model_id(skin.joints[s]), links[s]));
    return Status{};
  });
}

// The chain is shape to channel to BlendShape deformer to geometry, with one channel and one shape
// for each morph target. The channel carries the adjustable percentage, the shape the vertex
// offsets.
Status write_blend_shapes(FbxWriteContext& ctx, CappedFileWriter& w, const SceneMesh& mesh, std::size_t m) {
  const std::int64_t blend_id = ctx.take_id();
  const std::string blend_name = fbx_object_name("Morphs", "Deformer");
  FBX_TRY(nested(w, "Deformer", {P::int64(blend_id), P::string(blend_name), P::string("BlendShape")},
                 [&]() -> Status { return write_fbx_node(w, "Version", {P::int32(100)}); }));
  ctx.connections.push_back({blend_id, fbx_geometry_id(m), {}});
  static constexpr double kFull[1] = {100.0};
  for (std::size_t t = 0; t < mesh.morph_positions.size(); ++t) {
    const std::int64_t channel = ctx.take_id();
    const std::int64_t shape = ctx.take_id();
    // Kept in target order: write_animations uses a channel's position in this list as the
    // position of its value within a key.
    ctx.blend_channels[m].push_back(channel);
    const std::string label = "Morph_" + std::to_string(t);
    const std::string channel_name = fbx_object_name(label, "SubDeformer");
    // Scene weights are fractions and FBX wants percent, so 0.25 becomes 25. A target without a
    // stored weight starts at 0. FullWeights of 100 marks the value at which the shape applies
    // completely.
    const double percent = t < mesh.morph_weights.size() ? static_cast<double>(mesh.morph_weights[t]) * 100.0 : 0.0;
    FBX_TRY(nested(w, "Deformer", {P::int64(channel), P::string(channel_name), P::string("BlendShapeChannel")},
                   [&]() -> Status {
                     FBX_TRY(write_fbx_node(w, "Version", {P::int32(100)}));
                     FBX_TRY(write_fbx_node(w, "DeformPercent", {P::real64(percent)}));
                     return write_fbx_node(w, "FullWeights", {P::float64_array(kFull)});
                   }));
    const std::string shape_name = fbx_object_name(label, "Geometry");
    const auto& deltas = mesh.morph_positions[t];
    FBX_TRY(nested(w, "Geometry", {P::int64(shape), P::string(shape_name), P::string("Shape")}, [&]() -> Status {
      FBX_TRY(write_fbx_node(w, "Version", {P::int32(100)}));
      // Shapes are written densely, with one index for each offset, so the Indexes count always
      // matches Vertices. The offsets are relative to the base mesh, not final positions.
      FBX_TRY(write_fbx_node(w, "Indexes", {P::int32_sequence(deltas.size())}));
      FBX_TRY(write_fbx_node(w, "Vertices", {P::vec3_array(deltas)}));
      if (t < mesh.morph_normals.size() && !mesh.morph_normals[t].empty())
        FBX_TRY(write_fbx_node(w, "Normals", {P::vec3_array(mesh.morph_normals[t])}));
      return Status{};
    }));
    ctx.connections.push_back({channel, blend_id, {}});
    ctx.connections.push_back({shape, channel, {}});
  }
  return {};
}

Status write_meshes(FbxWriteContext& ctx, CappedFileWriter& w) {
  const auto& meshes = ctx.scene.meshes;
  // Gives each mesh a list before any is written, so write_blend_shapes and write_animations can
  // index by mesh number. For a mesh without morphs the list stays empty.
  ctx.blend_channels.assign(meshes.size(), {});
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    const SceneMesh& mesh = meshes[m];
    const std::int64_t model_id = fbx_mesh_model_id(m);
    const std::string name = fbx_object_name("Mesh_" + std::to_string(m), "Model");
    FBX_TRY(nested(w, "Model", {P::int64(model_id), P::string(name), P::string("Mesh")},
                   [&]() -> Status { return write_fbx_node(w, "Version", {P::int32(232)}); }));
    // A skinned mesh is placed by its joints alone, so it hangs off the root.
    ctx.connections.push_back({model_id, mesh.skin ? 0 : fbx_node_model_id(mesh.node), {}});
    // The geometry is linked before its record exists. That is fine because its ID follows from
    // the mesh index and links are written only after all objects.
    ctx.connections.push_back({fbx_geometry_id(m), model_id, {}});
    ctx.connections.push_back({fbx_material_id(mesh.material), model_id, {}});
    FBX_TRY(write_geometry(w, mesh, m));
    if (mesh.skin) FBX_TRY(write_skin(ctx, w, mesh, m));
    if (!mesh.morph_positions.empty()) FBX_TRY(write_blend_shapes(ctx, w, mesh, m));
  }
  return {};
}

// --- D. animations ----------------------------------------------------------------------------

struct CurveTarget {
  // The object the curves drive: a node's Model for translation, rotation or scaling, or a single
  // blend shape channel for morphs. `first` and `count` pick its values out of each key.
  std::int64_t id;
  std::uint32_t first;
  std::uint32_t count;
};

// Each animation becomes a stack with one layer. Each animated object then gets a curve node on
// that layer, linked to the property it drives, with one curve for each component. The three
// vectors below live outside the loops so their memory is reused between channels.
Status write_animations(FbxWriteContext& ctx, CappedFileWriter& w) {
  static constexpr std::string_view kAxes[3] = {"d|X", "d|Y", "d|Z"};
  // Interpolation flags of a key: 2 holds the value until the next key, 4 goes to it in a straight
  // line.
  static constexpr std::int32_t kStepFlags[1] = {2};
  static constexpr std::int32_t kLinearFlags[1] = {4};
  static constexpr float kAttrData[4] = {0, 0, 0, 0};
  std::vector<std::int64_t> key_times;
  std::vector<float> key_values;
  std::vector<CurveTarget> targets;
  for (const SceneAnimation& anim : ctx.scene.animations) {
    const std::int64_t stack = ctx.take_id();
    const std::int64_t layer = ctx.take_id();
    // The longest channel sets the length of the animation. Only the last key time is looked at,
    // so times must ascend. Starting from 0 leaves an animation without keys at length 0.
    float last = 0.0f;
    for (const auto& ch : anim.channels) {
      if (!ch.times.empty()) last = std::fmax(last, ch.times.back());
    }
    const std::int64_t duration = fbx_time(last);
    const std::string stack_name = fbx_object_name(anim.name, "AnimStack");
    FBX_TRY(nested(w, "AnimationStack", {P::int64(stack), P::string(stack_name), P::string("")}, [&]() -> Status {
      return nested(w, "Properties70", {}, [&]() -> Status {
        FBX_TRY(write_time_row(w, "LocalStart", 0));
        FBX_TRY(write_time_row(w, "LocalStop", duration));
        FBX_TRY(write_time_row(w, "ReferenceStart", 0));
        return write_time_row(w, "ReferenceStop", duration);
      });
    }));
    const std::string layer_name = fbx_object_name("BaseLayer", "AnimLayer");
    // An empty nested list rather than a leaf: readers look up the layer's (empty) scope.
    {
      TRY_ASSIGN(const FbxNodeMark layer_mark,
                 open_fbx_node(w, "AnimationLayer", {P::int64(layer), P::string(layer_name), P::string("")}));
      FBX_TRY(close_fbx_node(w, layer_mark, FbxScope::always));
    }
    ctx.connections.push_back({layer, stack, {}});

    for (const AnimationChannel& ch : anim.channels) {
      // The first key supplies the default values further down, so a channel without keys cannot
      // be written.
      if (ch.times.empty()) continue;
      targets.clear();
      const bool deform = ch.property == AnimatedProperty::deform_percent;
      // A morph animation names a node, but the percentages belong to the channels of the meshes
      // on it. Every mesh of that node gets its targets, and morph t reads value t of each key, so
      // a key must hold at least as many values as the mesh has morphs.
      if (deform) {
        for (std::size_t m = 0; m < ctx.scene.meshes.size(); ++m) {
          if (ctx.scene.meshes[m].node != ch.target) continue;
          const auto& channels = ctx.blend_channels[m];
          for (std::size_t t = 0; t < channels.size(); ++t)
            targets.push_back({channels[t], static_cast<std::uint32_t>(t), 1});
        }
      } else {
        targets.push_back({fbx_node_model_id(ch.target), 0, 3});
      }
      const std::string_view property = animated_property_name(ch.property);
      const std::string curve_node_name = fbx_object_name(property, "AnimCurveNode");
      const std::string curve_name = fbx_object_name("Curve", "AnimCurve");
      key_times.resize(ch.times.size());
      // All curves of a channel share these times, so they are converted once here.
      for (std::size_t j = 0; j < ch.times.size(); ++j) key_times[j] = fbx_time(ch.times[j]);
      for (const CurveTarget& target : targets) {
        auto component_name = [&](std::uint32_t k) {
          // The count tells the two kinds apart: 1 is a morph percentage, 3 a vector with one name
          // for each axis. The curve node's rows and the curve links both take their names from
          // here and must match, or a curve would drive nothing.
          return target.count == 1 ? std::string_view("d|DeformPercent") : kAxes[k];
        };
        const std::int64_t curve_node = ctx.take_id();
        FBX_TRY(nested(w, "AnimationCurveNode", {P::int64(curve_node), P::string(curve_node_name), P::string("")},
                       [&]() -> Status {
                         return nested(w, "Properties70", {}, [&]() -> Status {
                           for (std::uint32_t k = 0; k < target.count; ++k)
                             FBX_TRY(write_fbx_number_row(w, component_name(k), "Number",
                                                          ch.key_values(0)[target.first + k]));
                           return Status{};
                         });
                       }));
        ctx.connections.push_back({curve_node, layer, {}});
        // Two parents for one curve node: the layer, which makes it part of this animation, and
        // the driven object's property, which it animates.
        ctx.connections.push_back({curve_node, target.id, property});
        for (std::uint32_t k = 0; k < target.count; ++k) {
          const std::int64_t curve = ctx.take_id();
          key_values.resize(ch.times.size());
          // Picks one component out of every key, so a translation becomes separate X, Y and Z
          // curves. Values go out unconverted and must already be in FBX terms, such as percent
          // for morphs.
          for (std::size_t j = 0; j < ch.times.size(); ++j) key_values[j] = ch.key_values(j)[target.first + k];
          // Key attributes are shared: there is one flags entry, and this count says how many keys
          // it covers. A curve with 24 keys stores one flag and the count 24, and a smaller count
          // would leave keys without an interpolation mode.
          const std::int32_t ref_count[1] = {static_cast<std::int32_t>(ch.times.size())};
          FBX_TRY(nested(w, "AnimationCurve", {P::int64(curve), P::string(curve_name), P::string("")}, [&]() -> Status {
            FBX_TRY(write_fbx_node(w, "Default", {P::real64(key_values[0])}));
            FBX_TRY(write_fbx_node(w, "KeyVer", {P::int32(4008)}));
            FBX_TRY(write_fbx_node(w, "KeyTime", {P::int64_array(key_times)}));
            FBX_TRY(write_fbx_node(w, "KeyValueFloat", {P::float32_array(key_values)}));
            FBX_TRY(write_fbx_node(w, "KeyAttrFlags", {P::int32_array(ch.step ? kStepFlags : kLinearFlags)}));
            FBX_TRY(write_fbx_node(w, "KeyAttrDataFloat", {P::float32_array(kAttrData)}));
            return write_fbx_node(w, "KeyAttrRefCount", {P::int32_array(ref_count)});
          }));
          ctx.connections.push_back({curve, curve_node, component_name(k)});
        }
      }
    }
  }
  return {};
}

}  // namespace

// Rounds to the nearest tick, so 0.5 seconds gives 23,093,079,000. Converting a double outside the
// range of int64 is undefined in C++, so every such value is caught before the cast.
std::int64_t fbx_time(float seconds) {
  const double ticks = std::round(static_cast<double>(seconds) * kFbxTicksPerSecond);
  // Must be tested by itself: NaN compares false with both limits and would otherwise reach the
  // cast.
  if (std::isnan(ticks)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (ticks >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (ticks <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ticks);
}

// The matrix is stored column by column: columns 0 to 2 hold the scaled axes and elements 12 to 14
// the translation. Scale is the length of each axis, and what remains after dividing it out is
// turned into a quaternion and then into Euler angles.
FbxTransform split_fbx_transform(const Mat4& m) {
  FbxTransform out;
  const float det = static_cast<float>(mat4_determinant(m));
  // A mirrored matrix cannot be a pure rotation, so the mirroring goes into the sign of the X
  // scale. For a diagonal of 2, 3, -4 the determinant is -24, the scale becomes (-2, 3, 4) and the
  // rotation left over is 180 degrees about Y.
  const float d = std::isnan(det) ? det : (std::signbit(det) ? -1.0f : 1.0f);
  auto length = [&](int c) {
    return std::sqrt(m[c * 4] * m[c * 4] + m[c * 4 + 1] * m[c * 4 + 1] + m[c * 4 + 2] * m[c * 4 + 2]);
  };
  out.scale = {d * length(0), length(1), length(2)};
  out.translation = {m[12], m[13], m[14]};
  // A zero scale column has no direction to take a rotation from.
  for (float s : out.scale) {
    // Leaves before the division below could divide by zero. Translation and scale are already
    // set, so only the rotation is given up.
    if (s == 0.0f) {
      out.rotation_degrees = {0, 0, 0};
      return out;
    }
  }
  // r[i][j]: component j (row) of rotation column i.
  float r[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = m[i * 4 + j] / out.scale[i];
  // Components are ordered x, y, z, w. The branches compute one component from the diagonal and
  // the others from it. For a proper rotation the chosen f is at least 1, so the square root and
  // division stay well away from zero; a single formula based on w would break down near 180
  // degrees.
  Vec4 q;
  if (r[2][2] <= 0.0f) {
    const float diff = r[1][1] - r[0][0];
    if (diff <= 0.0f) {
      const float f = 1.0f - r[2][2] - diff, h = 0.5f / std::sqrt(f);
      q = {f * h, (r[0][1] + r[1][0]) * h, (r[0][2] + r[2][0]) * h, (r[1][2] - r[2][1]) * h};
    } else {
      // The 180-degree turn about Y lands here: the diagonal is -1, 1, -1, so diff is 2, f is 4
      // and h is 0.25, giving (0, 1, 0, 0).
      const float f = 1.0f - r[2][2] + diff, h = 0.5f / std::sqrt(f);
      q = {(r[0][1] + r[1][0]) * h, f * h, (r[1][2] + r[2][1]) * h, (r[2][0] - r[0][2]) * h};
    }
  } else {
    const float sum = r[1][1] + r[0][0];
    if (sum <= 0.0f) {
      const float f = 1.0f + r[2][2] - sum, h = 0.5f / std::sqrt(f);
      q = {(r[0][2] + r[2][0]) * h, (r[1][2] + r[2][1]) * h, f * h, (r[0][1] - r[1][0]) * h};
    } else {
      // The usual case of small rotations: the identity gives f = 4 and h = 0.25, hence (0, 0, 0,
      // 1).
      const float f = 1.0f + r[2][2] + sum, h = 0.5f / std::sqrt(f);
      q = {(r[1][2] - r[2][1]) * h, (r[2][0] - r[0][2]) * h, (r[0][1] - r[1][0]) * h, f * h};
    }
  }
  out.rotation_degrees = quat_to_euler_degrees(q);
  return out;
}

Status write_fbx_objects(FbxWriteContext& ctx, CappedFileWriter& w) {
  FBX_TRY(write_nodes(ctx, w));
  FBX_TRY(write_materials(ctx, w));
  FBX_TRY(write_meshes(ctx, w));
  return write_animations(ctx, w);
}

Result<std::filesystem::path> write_fbx_document(const ModelScene& scene, const std::filesystem::path& output_dir) {
  // Runs before the file is created, so a rejected scene leaves no new output behind. The writers
  // index skins and materials without checks of their own.
  FBX_TRY(check_scene_for_writing(scene));
  // Material IDs step by 100 from 1e9 and must stay below the counter IDs from 2e9; the quota
  // (plus the default material) keeps them there.
  if (scene.materials.size() > ConverterLimits::materials + 1)
    return Error(std::string(ConverterLimits::materials_message));
  const std::filesystem::path path = output_dir / "model.fbx";
  TRY_ASSIGN(CappedFileWriter w, create_output_file(path));
  FbxWriteContext ctx{scene, {}, 2'000'000'000, {}};
  FBX_TRY(write_fbx_header(w));
  FBX_TRY(write_header_extension(w));
  FBX_TRY(write_global_settings(w));
  FBX_TRY(write_documents(w));
  FBX_TRY(nested(w, "Objects", {}, [&]() -> Status { return write_fbx_objects(ctx, w); }));
  // Can only follow the Objects section, since the list is complete once the last animation curve
  // has been written.
  FBX_TRY(write_connections(w, ctx.connections));
  FBX_TRY(write_fbx_footer(w));
  return path;
}

}  // namespace tandrel::native_model
