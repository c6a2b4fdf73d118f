/*
 * Feeds GLB bytes to the scene reader and checks the resulting nodes, meshes, materials and skins,
 * or the exact refusal message. Most documents start from GlbBuilder's one-triangle node, are
 * edited as JSON, then packed and passed to read(), which declares no external files. Limits are
 * tested from both sides: one table exceeds them, another sits exactly on them. Compressed
 * geometry comes from meshopt's encoder and from stored Draco files, and samples from an installed
 * package are used when present. The last test overwrites bytes at random and relies on the
 * process surviving.
 */
#include "native_model/glb.hpp"

#include <gtest/gtest.h>
#include <meshoptimizer.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/hash.hpp"
#include "native_model/gltf_builder.hpp"
#include "native_model/texture.hpp"

namespace tandrel::native_model {
namespace {

using gltf_fixture::glb_bin;
using gltf_fixture::glb_json;
using gltf_fixture::GlbBuilder;
using gltf_fixture::make_glb;
using gltf_fixture::read_file;
using nlohmann::json;
namespace fs = std::filesystem;

std::string error_of(const auto& r) { return r.ok() ? std::string("<ok>") : r.error().full(); }

// The default group declares no files, so a document naming an external file is refused unless the
// caller passes its own group.
Result<ModelScene> read(std::string glb, const json& group = json{{"files", json::array()}}) {
  return read_glb_scene_bytes(std::move(glb), fs::temp_directory_path(), group);
}

// A 2×1 RGBA PNG: pixel 0 (10, 200, 30, 40), pixel 1 (1, 2, 3, 4).
std::string small_png() {
  // The four channels of pixel 0 all differ, so a test that reads back one grey value can tell
  // which channel it came from.
  RgbaImage img{2, 1, {10, 200, 30, 40, 1, 2, 3, 4}};
  auto png = encode_png_rgba(img);
  return std::string(png->begin(), png->end());
}

// Adds an image in a buffer view and a texture of it; returns the texture index.
std::size_t add_texture(GlbBuilder& b) {
  // The image must be appended before the texture, because the texture's source is the index of
  // the last image. The image's view is also the last one in bufferViews at this point, which the
  // image range row further down depends on.
  std::size_t view = b.add_view(small_png());
  b.doc["images"].push_back({{"bufferView", view}, {"mimeType", "image/png"}});
  b.doc["textures"].push_back({{"source", b.doc["images"].size() - 1}});
  return b.doc["textures"].size() - 1;
}

TEST(GlbReader, BuildsNodesWorldMatricesMeshesAndDefaultMaterial) {
  GlbBuilder b;
  std::size_t mesh_node = b.add_triangle_node();
  b.doc["nodes"][mesh_node]["translation"] = {1, 2, 3};
  b.doc["nodes"].push_back({{"name", "Root"}, {"children", {mesh_node}}, {"scale", {2, 2, 2}}});
  b.doc["nodes"].push_back(
      {{"name", "Outside"}, {"mesh", 0}, {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1}}});
  // Only node 1 is a scene root; it reaches the triangle through its children. Node 2 uses the
  // same mesh but is not reachable, which is why one scene mesh is expected and not two.
  b.doc["scenes"][0]["nodes"] = {1};
  auto scene = read(b.build());
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  ASSERT_EQ(scene->nodes.size(), 3u);
  EXPECT_EQ(scene->nodes[0].name, "Node");
  EXPECT_EQ(scene->nodes[0].parent, 1u);
  EXPECT_EQ(scene->nodes[1].name, "Root");
  EXPECT_FALSE(scene->nodes[1].parent.has_value());
  // world = parent (scale 2) · local (translation 1, 2, 3)
  EXPECT_EQ(scene->nodes[0].world[12], 2.0f);
  // Matrices are column-major, so the translation is in elements 12 to 14: 2 · (1, 2, 3) = (2, 4,
  // 6). Element 0 holds the inherited scale of 2.
  EXPECT_EQ(scene->nodes[0].world[13], 4.0f);
  EXPECT_EQ(scene->nodes[0].world[14], 6.0f);
  EXPECT_EQ(scene->nodes[0].world[0], 2.0f);
  // The node outside the chosen scene keeps its place and matrix but contributes no mesh.
  EXPECT_EQ(scene->nodes[2].world[12], 5.0f);
  ASSERT_EQ(scene->meshes.size(), 1u);
  const SceneMesh& m = scene->meshes[0];
  EXPECT_EQ(m.node, 0u);
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(m.positions[1], (Vec3{1, 0, 0}));
  // The document has no materials, so the one found here was added by the reader, and the
  // primitive without a material points to it.
  ASSERT_EQ(scene->materials.size(), 1u);
  EXPECT_EQ(m.material, 0u);
  EXPECT_EQ(scene->materials[0].roughness, 1.0f);
  EXPECT_TRUE(scene->animations.empty());
}

TEST(GlbReader, AttributesSkinsMorphsAndIndices) {
  GlbBuilder b;
  std::size_t pos = b.add_floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
  std::size_t nrm = b.add_floats({0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3", 3);
  // Normalized 16-bit UVs: the first pair (0, 65535) must come out as (0, 1), so V is not flipped
  // by the reader.
  std::size_t uv = b.add_accessor(std::vector<std::uint16_t>{0, 65535, 65535, 0, 0, 0}, 5123, "VEC2", 3, true);
  // Three bytes per vertex without gaps: vertex 1 takes bytes 3 to 5, which are 0, 255, 0. The
  // last three zeros only fill the data up to 12 bytes. Since the source has no alpha, the
  // expected colour ends in 1.
  std::size_t col =
      b.add_accessor(std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0}, 5121, "VEC3", 3, true);
  // The fourth byte is padding; the count of 3 keeps it out of the mesh.
  std::size_t idx = b.add_accessor(std::vector<std::uint8_t>{2, 1, 0, 0}, 5121, "SCALAR", 3);
  std::size_t joints = b.add_accessor(std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 5121, "VEC4", 3);
  // Vertex 2 carries a weight of -0.0, which must not be taken for a negative weight.
  std::size_t weights = b.add_floats({0.5f, 0.5f, 0, 0, 1, 0, 0, 0, -0.0f, 1, 0, 0}, "VEC4", 4);
  std::size_t delta = b.add_floats({0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3", 3);
  std::vector<float> ibm(32, 0.0f);
  // Sets elements 0, 5, 10 and 15 of both matrices, the diagonal, giving two identity matrices,
  // one per joint of the skin.
  for (int k = 0; k < 2; ++k) ibm[k * 16 + 0] = ibm[k * 16 + 5] = ibm[k * 16 + 10] = ibm[k * 16 + 15] = 1;
  std::size_t ibm_acc = b.add_floats(ibm, "MAT4", 16);
  // TANGENT and TEXCOORD_1 are there to show that their presence does not cause a refusal. The
  // second morph target is empty on purpose.
  b.doc["meshes"].push_back(
      {{"primitives", json::array({{{"attributes",
                                     {{"POSITION", pos},
                                      {"NORMAL", nrm},
                                      {"TEXCOORD_0", uv},
                                      {"COLOR_0", col},
                                      {"JOINTS_0", joints},
                                      {"WEIGHTS_0", weights},
                                      {"TANGENT", nrm},
                                      {"TEXCOORD_1", uv}}},
                                    {"indices", idx},
                                    {"targets", json::array({{{"POSITION", delta}}, json::object()})}}})},
       {"weights", {0.25, 0.5}}});
  b.doc["nodes"] = json::array({{{"mesh", 0}, {"skin", 0}}, {{"name", "J0"}}, {{"name", "J1"}}});
  b.doc["skins"] = json::array({{{"joints", {1, 2}}, {"inverseBindMatrices", ibm_acc}}});
  b.doc["scenes"] = json::array({{{"nodes", {0, 1, 2}}}});
  auto scene = read(b.build());
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  ASSERT_EQ(scene->meshes.size(), 1u);
  const SceneMesh& m = scene->meshes[0];
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{2, 1, 0}));
  EXPECT_EQ(m.uv0[0], (Vec2{0, 1}));
  EXPECT_EQ(m.colors[1], (Vec4{0, 1, 0, 1}));
  EXPECT_EQ(m.joints[0], (Joints4{0, 1, 0, 0}));
  EXPECT_EQ(m.skin, 0u);
  EXPECT_TRUE(scene->nodes[1].is_joint);
  EXPECT_FALSE(scene->nodes[0].is_joint);
  ASSERT_EQ(scene->skins.size(), 1u);
  EXPECT_EQ(scene->skins[0].joints, (std::vector<std::uint32_t>{1, 2}));
  ASSERT_EQ(m.morph_positions.size(), 2u);
  EXPECT_EQ(m.morph_positions[0][2], (Vec3{0, 0, 1}));
  // A target without positions gets one zero delta per vertex, so position deltas can be indexed
  // by vertex for both targets. Missing normals are not filled in; that list stays empty.
  EXPECT_EQ(m.morph_positions[1], std::vector<Vec3>(3, Vec3{0, 0, 0}));
  EXPECT_TRUE(m.morph_normals[0].empty());
  EXPECT_EQ(m.morph_weights, (std::vector<float>{0.25f, 0.5f}));
}

TEST(GlbReader, MaterialsTexturesAndChannelSlots) {
  GlbBuilder b;
  b.add_triangle_node();
  std::size_t tex = add_texture(b);
  std::size_t uv = b.add_floats({0, 0, 1, 0, 0, 1}, "VEC2", 2);
  b.doc["meshes"][0]["primitives"][0]["attributes"]["TEXCOORD_0"] = uv;
  b.doc["meshes"][0]["primitives"][0]["material"] = 0;
  // One texture serves both roles here: the metallic-roughness entry is split into two outputs and
  // occlusion adds a third, hence three textures from two references. The roughness factor is left
  // out and must default to 1.
  b.doc["materials"] = json::array({{{"pbrMetallicRoughness",
                                      {{"baseColorFactor", {0.5, 0.25, 1, 0.75}},
                                       {"metallicFactor", 0.3},
                                       {"metallicRoughnessTexture", {{"index", tex}}}}},
                                     {"occlusionTexture", {{"index", tex}}},
                                     {"emissiveFactor", {1, 0, 0}},
                                     {"extensions", {{"KHR_materials_unlit", json::object()}}}}});
  auto scene = read(b.build());
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  // One declared material plus the default, which comes after it, so the document's own material
  // indices stay valid.
  ASSERT_EQ(scene->materials.size(), 2u);
  const SceneMaterial& mat = scene->materials[0];
  EXPECT_EQ(mat.base_color, (Vec4{0.5f, 0.25f, 1, 0.75f}));
  EXPECT_EQ(mat.metallic, 0.3f);
  EXPECT_EQ(mat.roughness, 1.0f);
  EXPECT_EQ(mat.emissive, (Vec3{1, 0, 0}));
  ASSERT_EQ(mat.textures.size(), 3u);
  struct Expect {
    TextureSlot slot;
    std::uint8_t grey;
  };
  // glTF keeps occlusion in red, roughness in green and metalness in blue. From pixel 0, (10, 200,
  // 30, 40), roughness is therefore 200, metalness 30 and occlusion 10. The order of the rows is
  // the order in which the reader lists the textures.
  const Expect expected[] = {{TextureSlot::map_Pr, 200}, {TextureSlot::map_Pm, 30}, {TextureSlot::map_AO, 10}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mat.textures[i].slot, expected[i].slot);
    auto img = decode_texture_image(mat.textures[i].png);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->pixels[0], expected[i].grey);
    // The source alpha was 40; the split maps must be opaque.
    EXPECT_EQ(img->pixels[3], 255);
  }
}

TEST(GlbReader, SparseAccessorsAndImageUris) {
  GlbBuilder b;
  b.add_triangle_node();
  // Vertex 1 replaced through a sparse substitution (unsigned 8-bit index).
  std::size_t idx_view = b.add_view(std::string(1, '\1'));
  std::size_t val_view = b.add_view(gltf_fixture::bytes_of(std::vector<float>{5, 5, 5}));
  // The view still supplies the base values and the sparse entry replaces vertex 1, turning (1, 0,
  // 0) into (5, 5, 5) while vertex 2 stays (0, 1, 0).
  b.doc["accessors"][0]["sparse"] = {{"count", 1},
                                     {"indices", {{"bufferView", idx_view}, {"componentType", 5121}}},
                                     {"values", {{"bufferView", val_view}}}};
  // A second primitive whose positions are all sparse over zeros.
  b.doc["accessors"].push_back({{"componentType", 5126},
                                {"count", 3},
                                {"type", "VEC3"},
                                {"sparse",
                                 {{"count", 1},
                                  {"indices", {{"bufferView", idx_view}, {"componentType", 5121}}},
                                  {"values", {{"bufferView", val_view}}}}}});
  // This accessor has no bufferView, so its elements start as zeros and just vertex 1 gets (5, 5,
  // 5). It is number 1 because the triangle's positions are number 0.
  b.doc["meshes"][0]["primitives"].push_back({{"attributes", {{"POSITION", 1}}}});
  // Images named by a data URI and by a declared file.
  std::string png = small_png();
  b.doc["images"] = json::array({{{"uri", "data:image/png;base64," + base64_encode(png)}}, {{"uri", "tex/a.png"}}});
  b.doc["textures"] = json::array({{{"source", 0}}, {{"source", 1}}});
  b.doc["materials"] = json::array({{{"emissiveTexture", {{"index", 0}}}}, {{"normalTexture", {{"index", 1}}}}});
  fs::path dir = fs::temp_directory_path() / ("glb-sparse-" + std::to_string(::getpid()));
  fs::create_directories(dir / "tex");
  std::ofstream(dir / "tex/a.png", std::ios::binary) << png;
  json group = {{"files", json::array({{{"path", "tex/a.png"}}})}};
  auto scene = read_glb_scene_bytes(b.build(), dir, group);
  auto undeclared = read_glb_scene_bytes(b.build(), dir, json{{"files", json::array()}});
  // Both reads are done before the directory goes, and the assertions come afterwards, so a failed
  // ASSERT cannot leave files behind.
  fs::remove_all(dir);
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  EXPECT_EQ(scene->meshes[0].positions[1], (Vec3{5, 5, 5}));
  EXPECT_EQ(scene->meshes[0].positions[2], (Vec3{0, 1, 0}));
  EXPECT_EQ(scene->meshes[1].positions, (std::vector<Vec3>{{0, 0, 0}, {5, 5, 5}, {0, 0, 0}}));
  EXPECT_EQ(scene->materials[0].textures.at(0).slot, TextureSlot::map_Ke);
  EXPECT_EQ(scene->materials[1].textures.at(0).slot, TextureSlot::norm);
  EXPECT_EQ(error_of(undeclared), "undeclared model dependency: tex/a.png");
}

TEST(GlbReader, PlainFilesPassThroughUnchanged) {
  GlbBuilder b;
  b.add_triangle_node();
  std::string plain = b.build();
  auto prepared = prepare_glb(plain, fs::temp_directory_path(), json::object());
  ASSERT_TRUE(prepared.ok());
  // Without features that need preparing, the bytes must come back identical, not merely
  // equivalent.
  EXPECT_EQ(*prepared, plain);

  // The geometry is still plain float; naming the extension is enough to have the file rewritten
  // and the name removed.
  b.doc["extensionsUsed"] = {"KHR_mesh_quantization"};
  std::string quantized = b.build();
  prepared = prepare_glb(quantized, fs::temp_directory_path(), json::object());
  ASSERT_TRUE(prepared.ok());
  EXPECT_NE(*prepared, quantized);
  EXPECT_EQ(glb_json(*prepared)["extensionsUsed"], json::array());
}

// Each row edits a valid one-triangle document so that exactly one check fails.
TEST(GlbReader, EveryRefusalHasItsMessage) {
  using Edit = std::function<void(GlbBuilder&)>;
  // with_bin set to false packs the document without a binary chunk. Rows that leave it out get
  // the default of true.
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
    bool with_bin = true;
  };
  // The json& return type matters: plain auto deduction would return a copy, and edits made
  // through it would be lost.
  auto prim = [](GlbBuilder& b) -> json& { return b.doc["meshes"][0]["primitives"][0]; };
  // The joint is appended to the triangle's node, so it becomes node 1, the index the skin lists.
  // The skin has a single joint and the mesh gets no joint or weight attributes; rows that need
  // them add them.
  auto add_skin = [](GlbBuilder& b) {
    b.doc["nodes"].push_back({{"name", "joint"}});
    b.doc["skins"] = json::array({{{"joints", {1}}}});
    b.doc["nodes"][0]["skin"] = 0;
  };
  const Case cases[] = {
      {"texture transform",
       [](GlbBuilder& b) {
         b.doc["materials"] = json::array(
             {{{"normalTexture", {{"index", 0}, {"extensions", {{"KHR_texture_transform", json::object()}}}}}}});
       },
       "KHR_texture_transform requires UV baking and is not supported by native export yet"},
      {"no buffers", [](GlbBuilder& b) { b.doc.erase("buffers"); }, "missing buffers"},
      {"undeclared buffer",
       [](GlbBuilder& b) {
         b.doc["buffers"].push_back({{"uri", "extra.bin"}, {"byteLength", 4}});
       },
       "undeclared model dependency: extra.bin"},
      {"invalid reference", [](GlbBuilder& b) { b.doc["nodes"][0]["mesh"] = 4; },
       "read GLB scene: nodes[0]: mesh index 4 out of range"},
      {"required extension",
       [](GlbBuilder& b) {
         // The first name is accepted, so the message must pick out the second one.
         b.doc["extensionsRequired"] = {"KHR_materials_unlit", "EXT_foo"};
       },
       "required model extension not supported: EXT_foo"},
      {"no binary chunk", [](GlbBuilder&) {}, "missing GLB buffer", false},
      {"accessor quota",
       [](GlbBuilder& b) {
         // One element above the limit of 24,000,000. There is no data behind the accessor, so the
         // refusal must come from the declared count.
         b.doc["accessors"].push_back({{"componentType", 5126}, {"count", 24000001}, {"type", "SCALAR"}});
       },
       "model accessor exceeds quota"},
      {"node quota",
       [](GlbBuilder& b) {
         // With the triangle's own node this makes 16,385 nodes, one too many.
         for (int i = 0; i < 16384; ++i) b.doc["nodes"].push_back(json::object());
       },
       "too many model nodes"},
      {"material quota", [](GlbBuilder& b) { b.doc["materials"] = json(std::vector<json>(100'001, json::object())); },
       "too many model materials"},
      {"two parents",
       [](GlbBuilder& b) {
         // Nodes 1 and 2 both claim node 0. The next row shows that one parent listing a child
         // twice counts as the same error.
         b.doc["nodes"].push_back({{"children", {0}}});
         b.doc["nodes"].push_back({{"children", {0}}});
       },
       "model node has multiple parents"},
      {"listed twice",
       [](GlbBuilder& b) {
         b.doc["nodes"].push_back({{"children", {0, 0}}});
       },
       "model node has multiple parents"},
      {"own child", [](GlbBuilder& b) { b.doc["nodes"][0]["children"] = {0}; }, "cyclic model hierarchy"},
      {"transform",
       [](GlbBuilder& b) {
         // 1e39 is a valid double but beyond the float maximum of about 3.4e38, so it cannot
         // become a finite translation.
         b.doc["nodes"][0]["translation"] = {1e39, 0, 0};
       },
       "invalid node transform"},
      {"no scene", [](GlbBuilder& b) { b.doc.erase("scenes"); }, "GLB has no scene"},
      {"ibm count",
       [&](GlbBuilder& b) {
         // 32 floats are two matrices, but the skin has one joint. The next row has the right
         // count, and a matrix of zeros that cannot be inverted.
         add_skin(b);
         b.doc["skins"][0]["inverseBindMatrices"] = b.add_floats(std::vector<float>(32, 1.0f), "MAT4", 16);
       },
       "invalid inverse bind matrices"},
      {"ibm singular",
       [&](GlbBuilder& b) {
         add_skin(b);
         b.doc["skins"][0]["inverseBindMatrices"] = b.add_floats(std::vector<float>(16, 0.0f), "MAT4", 16);
       },
       "invalid inverse bind matrices"},
      {"material extension",
       [](GlbBuilder& b) {
         b.doc["materials"] = json::array({{{"extensions", {{"KHR_materials_emissive_strength", json::object()}}}}});
       },
       "material extension needs an explicit export mapping"},
      {"texcoord 1",
       [](GlbBuilder& b) {
         b.doc["materials"] = json::array({{{"emissiveTexture", {{"index", add_texture(b)}, {"texCoord", 1}}}}});
       },
       "only UV0 textures are supported"},
      {"image range",
       [](GlbBuilder& b) {
         // add_texture has to run first: back() is then the image's view, and its length is
         // stretched past the end of the binary data.
         std::size_t t = add_texture(b);
         b.doc["bufferViews"].back()["byteLength"] = 100000;
         b.doc["materials"] = json::array({{{"emissiveTexture", {{"index", t}}}}});
       },
       "image range"},
      {"instancing",
       [](GlbBuilder& b) {
         b.doc["nodes"][0]["extensions"] = {{"EXT_mesh_gpu_instancing", json::object()}};
       },
       "instanced meshes require explicit expansion"},
      {"line strip", [&](GlbBuilder& b) { prim(b)["mode"] = 3; }, "only triangle primitives can be exported"},
      {"no positions",
       [&](GlbBuilder& b) {
         prim(b)["attributes"] = {{"NORMAL", 0}};
       },
       "mesh missing positions"},
      {"unreadable positions", [](GlbBuilder& b) { b.doc["accessors"][0]["byteOffset"] = 4; },
       "mesh missing positions"},
      {"vertex quota",
       [](GlbBuilder& b) {
         // Replaces the position accessor with one that declares a vertex too many and has no
         // data. The quota must be checked on the count before storage is sized by it.
         b.doc["accessors"][0] = {{"componentType", 5126}, {"count", 4000001}, {"type", "VEC3"}};
       },
       "decoded model exceeds vertex quota"},
      {"index quota",
       [&](GlbBuilder& b) {
         // One primitive of exactly 24,000,000 indices, then one more triangle.
         b.doc["accessors"].push_back({{"componentType", 5125}, {"count", 24000000}, {"type", "SCALAR"}});
         // The copy is taken before indices is set, so the second primitive stays unindexed and
         // adds its three vertices as three indices: 24,000,000 + 3 passes the limit. Swapping
         // these two lines would test something else.
         json second = prim(b);
         prim(b)["indices"] = 1;
         b.doc["meshes"][0]["primitives"].push_back(second);
       },
       "model index quota exceeded"},
      {"seven indices",
       [&](GlbBuilder& b) {
         // Seven is not a multiple of 3. The eighth value is padding outside the count.
         prim(b)["indices"] = b.add_accessor(std::vector<std::uint16_t>{0, 1, 2, 0, 1, 2, 0, 0}, 5123, "SCALAR", 7);
       },
       "invalid triangle indices"},
      {"index out of range",
       [&](GlbBuilder& b) {
         // Three vertices allow indices 0 to 2, so 3 is the first invalid one. The final 0 is
         // padding.
         prim(b)["indices"] = b.add_accessor(std::vector<std::uint16_t>{0, 1, 3, 0}, 5123, "SCALAR", 3);
       },
       "invalid triangle indices"},
      {"textured without uv",
       [&](GlbBuilder& b) {
         b.doc["materials"] =
             json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", add_texture(b)}}}}}}});
         prim(b)["material"] = 0;
       },
       "textured mesh is missing UV0"},
      {"zero weights",
       [&](GlbBuilder& b) {
         prim(b)["attributes"]["WEIGHTS_0"] = b.add_floats(std::vector<float>(12, 0.0f), "VEC4", 4);
       },
       "invalid skin weights"},
      {"negative weight",
       [&](GlbBuilder& b) {
         // The weights of vertex 0 add up to 0.5, so checking the sum alone would let the negative
         // one through.
         prim(b)["attributes"]["WEIGHTS_0"] = b.add_floats({-0.5f, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4);
       },
       "invalid skin weights"},
      {"joints 1",
       [&](GlbBuilder& b) {
         prim(b)["attributes"]["JOINTS_1"] = b.add_accessor(std::vector<std::uint8_t>(12, 0), 5121, "VEC4", 3);
       },
       "more than four skin influences are not supported"},
      {"skin without joints", [&](GlbBuilder& b) { add_skin(b); }, "skin attributes missing"},
      {"joint out of range",
       [&](GlbBuilder& b) {
         add_skin(b);
         // Vertex 0 has joint 1 in its fourth slot while the skin has only joint 0. The weight for
         // that slot is zero, so the row also shows that unused influences are range-checked.
         prim(b)["attributes"]["JOINTS_0"] =
             b.add_accessor(std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 5121, "VEC4", 3);
         prim(b)["attributes"]["WEIGHTS_0"] = b.add_floats({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4);
       },
       "joint index out of range"},
      {"65 targets",
       [&](GlbBuilder& b) {
         prim(b)["targets"] = json::array();
         for (int i = 0; i < 65; ++i) prim(b)["targets"].push_back(json::object());
       },
       "morph target quota exceeded"},
      {"morph tangent",
       [&](GlbBuilder& b) {
         prim(b)["targets"] = json::array({{{"TANGENT", 0}}});
       },
       "morph tangents need explicit export support"},
      {"weights without targets", [](GlbBuilder& b) { b.doc["nodes"][0]["weights"] = {0.5}; }, "invalid morph weights"},
      {"weights length",
       [&](GlbBuilder& b) {
         prim(b)["targets"] = json::array({json::object()});
         // One target but two weights; the lengths have to match.
         b.doc["meshes"][0]["weights"] = {0.5, 1};
       },
       "invalid morph weights"},
      {"nan position",
       [&](GlbBuilder& b) {
         prim(b)["attributes"]["POSITION"] = b.add_floats({0, 0, 0, NAN, 0, 0, 0, 1, 0}, "VEC3", 3);
       },
       "nonfinite geometry"},
      {"huge normals without data",
       [&](GlbBuilder& b) {
         // The declared count of 4,000,001 is compared with the 3 vertices of the mesh. No data
         // exists, so the answer must come from the count; the next two rows do the same for morph
         // deltas and joints.
         b.doc["accessors"].push_back({{"componentType", 5126}, {"count", 4000001}, {"type", "VEC3"}});
         prim(b)["attributes"]["NORMAL"] = 1;
       },
       "vertex attribute count mismatch"},
      {"huge morph deltas without data",
       [&](GlbBuilder& b) {
         b.doc["accessors"].push_back({{"componentType", 5126}, {"count", 4000001}, {"type", "VEC3"}});
         prim(b)["targets"] = json::array({{{"POSITION", 1}}});
       },
       "vertex attribute count mismatch"},
      {"huge joints without data",
       [&](GlbBuilder& b) {
         add_skin(b);
         b.doc["accessors"].push_back({{"componentType", 5121}, {"count", 4000001}, {"type", "VEC4"}});
         prim(b)["attributes"]["JOINTS_0"] = 1;
       },
       "skin attributes missing"},
      {"short normals",
       [&](GlbBuilder& b) {
         // Six floats make two normals for three vertices.
         prim(b)["attributes"]["NORMAL"] = b.add_floats({0, 0, 1, 0, 0, 1}, "VEC3", 3);
       },
       "vertex attribute count mismatch"},
  };
  for (const auto& c : cases) {
    GlbBuilder b;
    b.add_triangle_node();
    c.edit(b);
    EXPECT_EQ(error_of(read(b.build(c.with_bin))), c.message) << c.name;
  }
}

TEST(GlbReader, QuotasPassAtTheirLimits) {
  using Edit = std::function<void(GlbBuilder&)>;
  const std::pair<const char*, Edit> cases[] = {
      {"16384 nodes",
       [](GlbBuilder& b) {
         // 16,383 empty nodes and the triangle's node make exactly 16,384. The refusal table adds
         // one more.
         for (int i = 0; i < 16383; ++i) b.doc["nodes"].push_back(json::object());
       }},
      {"accessor of 24M elements",
       [](GlbBuilder& b) {
         b.doc["accessors"].push_back({{"componentType", 5126}, {"count", 24000000}, {"type", "SCALAR"}});
       }},
      {"64 targets",
       [](GlbBuilder& b) {
         auto& p = b.doc["meshes"][0]["primitives"][0];
         for (int i = 0; i < 64; ++i) p["targets"].push_back(json::object());
       }},
      {"-0 weight",
       [](GlbBuilder& b) {
         // -0.0 compares equal to zero, so a test for weights below zero does not catch it, and
         // the row sums to 1.
         b.doc["meshes"][0]["primitives"][0]["attributes"]["WEIGHTS_0"] =
             b.add_floats({-0.0f, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4);
       }},
      {"untextured without uv",
       [](GlbBuilder& b) {
         b.doc["materials"] = json::array({json::object()});
         b.doc["meshes"][0]["primitives"][0]["material"] = 0;
       }},
  };
  for (const auto& [name, edit] : cases) {
    GlbBuilder b;
    b.add_triangle_node();
    edit(b);
    EXPECT_EQ(error_of(read(b.build())), "<ok>") << name;
  }
}

// Turns finished bytes back into a builder, so that a document produced by the chain helper can be
// edited and packed again.
GlbBuilder glb_from(const std::string& glb) {
  GlbBuilder b;
  b.doc = glb_json(glb);
  b.bin = glb_bin(glb);
  return b;
}

TEST(GlbReader, HierarchyDepthLimit) {
  // A chain whose deepest node lies `depth` levels below the scene root, listed parents first.
  auto chain = [](std::size_t depth, bool in_scene, bool children_first) {
    GlbBuilder b;
    b.add_triangle_node();
    std::size_t n = depth + 1;
    std::size_t first = b.doc["nodes"].size();
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t level = children_first ? n - 1 - i : i;
      json node = json::object();
      if (level + 1 < n) node["children"] = {children_first ? first + i - 1 : first + i + 1};
      b.doc["nodes"].push_back(node);
    }
    if (in_scene) b.doc["scenes"][0]["nodes"].push_back(children_first ? first + n - 1 : first);
    return b.build();
  };
  // Depth 128 is the last one accepted below a scene root. Outside the scene the listing order
  // matters: the same chain of depth 300 is read when parents come first and refused when children
  // do.
  EXPECT_EQ(error_of(read(chain(128, true, false))), "<ok>");
  EXPECT_EQ(error_of(read(chain(129, true, false))), "model hierarchy too deep");
  EXPECT_EQ(error_of(read(chain(300, false, false))), "<ok>");
  EXPECT_EQ(error_of(read(chain(300, false, true))), "model hierarchy too deep");
  // A subtree first walked as a root of its own is walked again, deeper, below its parent.
  GlbBuilder b = glb_from(chain(129, false, false));
  // The chain occupies nodes 1 to 130. From node 2 the deepest node is 128 levels down and passes,
  // but from node 1 it is 129 down. Skipping nodes already visited would miss this.
  b.doc["scenes"][0]["nodes"] = {2, 1};
  EXPECT_EQ(error_of(read(b.build())), "model hierarchy too deep");
  // Repeated roots are each walked at depth 128, so the depth must start afresh for every root.
  b.doc["scenes"][0]["nodes"] = {2, 2, 2};
  EXPECT_EQ(error_of(read(b.build())), "<ok>");
}

TEST(GlbReader, MeshoptAndDracoGeometryArriveAsPlainMeshes) {
  // Positions compressed with meshopt's encoder, inside a GLB whose fallback buffer is empty.
  std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // The encoder needs a buffer of its worst-case size and returns the length used, to which the
  // string is then cut.
  std::string stream(meshopt_encodeVertexBufferBound(3, 12), '\0');
  stream.resize(meshopt_encodeVertexBuffer(reinterpret_cast<unsigned char*>(stream.data()), stream.size(),
                                           positions.data(), 3, 12));
  // Buffer 0 is the compressed stream in the binary chunk. Buffer 1 only declares the 36 decoded
  // bytes, 3 vertices of 12, and has no data; the view points to it while the extension points to
  // buffer 0.
  json doc = {
      {"asset", {{"version", "2.0"}}},
      {"buffers", json::array({{{"byteLength", stream.size()}}, {{"byteLength", 36}}})},
      {"bufferViews", json::array({{{"buffer", 1},
                                    {"byteLength", 36},
                                    {"byteStride", 12},
                                    {"extensions",
                                     {{"EXT_meshopt_compression",
                                       {{"buffer", 0},
                                        {"byteLength", stream.size()},
                                        {"byteStride", 12},
                                        {"count", 3},
                                        {"mode", "ATTRIBUTES"}}}}}}})},
      {"accessors", json::array({{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}}})},
      {"meshes", json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}}}}})}}})},
      {"nodes", json::array({{{"mesh", 0}}})},
      {"scenes", json::array({{{"nodes", {0}}}})},
      {"extensionsUsed", {"EXT_meshopt_compression"}},
      {"extensionsRequired", {"EXT_meshopt_compression"}}};
  auto scene = read(make_glb(doc, stream));
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  ASSERT_EQ(scene->meshes.size(), 1u);
  EXPECT_EQ(scene->meshes[0].positions[1], (Vec3{1, 0, 0}));

  // Quantized positions (unsigned 16-bit, padded to 8 bytes as packers write them) inside a
  // meshopt stream: decoded, then rewritten to floats.
  std::vector<std::uint16_t> quantized = {0, 0, 0, 0, 1000, 0, 0, 0, 0, 1000, 0, 0};
  std::string qstream(meshopt_encodeVertexBufferBound(3, 8), '\0');
  qstream.resize(meshopt_encodeVertexBuffer(reinterpret_cast<unsigned char*>(qstream.data()), qstream.size(),
                                            quantized.data(), 3, 8));
  doc["buffers"][0]["byteLength"] = qstream.size();
  doc["buffers"][1]["byteLength"] = 24;
  doc["bufferViews"][0] = {
      {"buffer", 1},
      {"byteLength", 24},
      {"byteStride", 8},
      {"extensions",
       {{"EXT_meshopt_compression",
         {{"buffer", 0}, {"byteLength", qstream.size()}, {"byteStride", 8}, {"count", 3}, {"mode", "ATTRIBUTES"}}}}}};
  doc["accessors"][0]["componentType"] = 5123;
  doc["extensionsUsed"] = {"EXT_meshopt_compression", "KHR_mesh_quantization"};
  doc["extensionsRequired"] = {"EXT_meshopt_compression", "KHR_mesh_quantization"};
  auto packed = read(make_glb(doc, qstream));
  ASSERT_TRUE(packed.ok()) << error_of(packed);
  // The accessor is not normalized, so 1000 stays 1000 as a float. Decompression must come before
  // the conversion, which reads the decoded values.
  EXPECT_EQ(packed->meshes[0].positions[2], (Vec3{0, 1000, 0}));

  // TANDREL_TEST_DATA_DIR has to be a string literal, because it is joined to the path by the
  // compiler. A cube has 6 faces of 2 triangles, hence 36 indices.
  auto cube = read(read_file(TANDREL_TEST_DATA_DIR "/glb/cube_draco.glb"));
  ASSERT_TRUE(cube.ok()) << error_of(cube);
  ASSERT_EQ(cube->meshes.size(), 1u);
  EXPECT_EQ(cube->meshes[0].indices.size(), 36u);
  EXPECT_EQ(cube->meshes[0].uv0.size(), cube->meshes[0].positions.size());
  EXPECT_EQ(cube->meshes[0].normals.size(), cube->meshes[0].positions.size());
  EXPECT_NEAR(cube->materials[0].base_color[0], 0.8f, 1e-6f);
}

TEST(GlbReader, DracoSkinKeepsJointIndicesAndWeightsPerVertex) {
  auto plain = read(read_file(TANDREL_TEST_DATA_DIR "/glb/skinned_quad.glb"));
  auto draco = read(read_file(TANDREL_TEST_DATA_DIR "/glb/skinned_quad_draco.glb"));
  ASSERT_TRUE(plain.ok()) << error_of(plain);
  ASSERT_TRUE(draco.ok()) << error_of(draco);
  const SceneMesh& a = plain->meshes.at(0);
  const SceneMesh& b = draco->meshes.at(0);
  ASSERT_EQ(b.skin, 0u);
  ASSERT_EQ(b.positions.size(), a.positions.size());
  EXPECT_EQ(b.indices.size(), a.indices.size());
  // Draco may reorder points: compare each vertex by its position.
  for (std::size_t i = 0; i < a.positions.size(); ++i) {
    // Only x and y are compared, so the match depends on no two vertices sharing both. The
    // tolerance allows for rounding in Draco's stored positions.
    auto it = std::find_if(b.positions.begin(), b.positions.end(), [&](const Vec3& p) {
      return std::fabs(p[0] - a.positions[i][0]) < 1e-3f && std::fabs(p[1] - a.positions[i][1]) < 1e-3f;
    });
    ASSERT_NE(it, b.positions.end());
    std::size_t j = static_cast<std::size_t>(it - b.positions.begin());
    // Joint indices must survive exactly, as a changed index would bind the vertex to another
    // bone. Weights may drift slightly through compression.
    EXPECT_EQ(b.joints[j], a.joints[i]);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(b.weights[j][k], a.weights[i][k], 1e-2f);
  }
  // Element 13 is the y translation of the second joint's column-major matrix.
  EXPECT_EQ(draco->skins[0].inverse_bind_matrices[1][13], -1.0f);
}

// Provides an empty directory for buffer files that belong to a sample, separate for each process
// and test.
class GlbSampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("glb-sample-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A third-party .gltf as a GLB: JSON chunk only, its buffer files copied and declared.
  Result<ModelScene> read_gltf_sample(const std::string& gltf_path) {
    json doc = json::parse(read_file(gltf_path));
    json group = {{"files", json::array()}};
    for (const auto& buffer : doc["buffers"]) {
      std::string uri = buffer["uri"];
      if (uri.starts_with("data:")) continue;
      // copy_file throws when the target exists, so two samples with equal buffer names need the
      // directory emptied in between. No subdirectories are created, so a URI must be a bare file
      // name.
      fs::copy_file(fs::path(gltf_path).parent_path() / uri, dir_ / uri);
      group["files"].push_back({{"path", uri}});
    }
    return read_glb_scene_bytes(make_glb(doc, std::nullopt), dir_, group);
  }
  fs::path dir_;
};

const std::string kSamples = "/usr/share/assimp/models/glTF2/";

TEST_F(GlbSampleTest, ThirdPartySamples) {
  if (!fs::exists(kSamples)) GTEST_SKIP() << "assimp-testmodels is not installed";
  auto box = read_glb_scene(kSamples + "BoxTextured-glTF-Binary/BoxTextured.glb", dir_, json::object());
  ASSERT_TRUE(box.ok()) << error_of(box);
  ASSERT_EQ(box->meshes.size(), 1u);
  EXPECT_EQ(box->meshes[0].indices.size(), 36u);
  ASSERT_EQ(box->materials.size(), 2u);
  ASSERT_EQ(box->materials[0].textures.size(), 1u);
  EXPECT_EQ(box->materials[0].textures[0].slot, TextureSlot::map_Kd);

  const std::string engine_path = kSamples + "2CylinderEngine-glTF-Binary/2CylinderEngine.glb";
  auto engine = read_glb_scene(engine_path, dir_, json::object());
  ASSERT_TRUE(engine.ok()) << error_of(engine);
  // One scene mesh per primitive of every node reachable from the scene's roots.
  json engine_doc = glb_json(read_file(engine_path));
  std::size_t expected = 0;
  // A std::function is needed because the lambda calls itself by name. A mesh used by two nodes is
  // counted twice, as each node yields its own scene meshes.
  std::function<void(std::size_t)> walk = [&](std::size_t n) {
    const json& node = engine_doc["nodes"][n];
    if (node.contains("mesh")) expected += engine_doc["meshes"][node["mesh"].get<std::size_t>()]["primitives"].size();
    for (const auto& c : node.value("children", json::array())) walk(c.get<std::size_t>());
  };
  for (const auto& root : engine_doc["scenes"][engine_doc.value("scene", 0)]["nodes"]) walk(root.get<std::size_t>());
  EXPECT_EQ(engine->meshes.size(), expected);
  // Keeps the comparison above from passing as 0 == 0.
  EXPECT_GT(expected, 0u);

  auto skin = read_gltf_sample(kSamples + "simple_skin/simple_skin.gltf");
  ASSERT_TRUE(skin.ok()) << error_of(skin);
  ASSERT_EQ(skin->skins.size(), 1u);
  EXPECT_TRUE(skin->meshes.at(0).skin.has_value());
  EXPECT_FALSE(skin->animations.empty());

  // Draco sample with its buffer as a declared file: the Draco step reads no files.
  auto draco = read_gltf_sample(kSamples + "draco/2CylinderEngine.gltf");
  EXPECT_EQ(error_of(draco), "decode compressed GLB: External resource denied: 2CylinderEngine.bin");

  struct Refused {
    const char* path;
    std::string message;
  };
  const Refused refused[] = {
      {"textureTransform/TextureTransformTest.gltf",
       "KHR_texture_transform requires UV baking and is not supported by native export yet"},
      {"glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_01.gltf",
       "only triangle primitives can be exported"},
      {"glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf",
       "morph tangents need explicit export support"},
  };
  for (const auto& r : refused) {
    // Starts each sample with an empty directory, so a buffer file from the previous one cannot
    // block the copy or stand in for a missing file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    EXPECT_EQ(error_of(read_gltf_sample(kSamples + r.path)), r.message) << r.path;
  }
}

}  // namespace
}  // namespace tandrel::native_model

namespace tandrel::native_model {
namespace {

// Damaged inputs end in an error value, never in a crash: bytes of small valid files are
// overwritten at random (fixed seed). The Draco files are damaged in their JSON only: libdraco
// itself can spend seconds on some damaged streams, which is the converter time-out's business.
TEST(GlbReader, DamagedFilesFailCleanly) {
  struct Seed {
    std::string bytes;
    bool damage_binary;
  };
  std::vector<Seed> seeds = {{read_file(TANDREL_TEST_DATA_DIR "/glb/cube_draco.glb"), false},
                             {read_file(TANDREL_TEST_DATA_DIR "/glb/skinned_quad_draco.glb"), false},
                             {read_file(TANDREL_TEST_DATA_DIR "/glb/skinned_quad.glb"), true},
                             {read_file(TANDREL_TEST_DATA_DIR "/glb/cube.glb"), true}};
  std::uint32_t state = 12345;
  // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on each
  // platform. The low 8 bits are dropped because they repeat quickly in this kind of generator.
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::size_t failures = 0;
  for (const Seed& seed : seeds) {
    // Byte 12 holds the length of the JSON chunk and its data starts at 20, so this is the first
    // byte after the JSON.
    std::size_t json_end = 20 + gltf_fixture::get_u32(seed.bytes, 12);
    for (int round = 0; round < 1000; ++round) {
      std::string damaged = seed.bytes;
      int flips = 1 + static_cast<int>(next() % 4);
      // Where binary damage is allowed, odd rounds hit everything after the JSON, including that
      // chunk's header, and even rounds hit the file header and the JSON.
      bool binary = seed.damage_binary && round % 2 == 1;
      std::size_t from = binary ? json_end : 0;
      std::size_t to = binary ? damaged.size() : json_end;
      // The right side is evaluated before the left since C++17, so the new value is drawn first
      // and the position second, and runs are repeatable. Two writes may hit the same byte or
      // store the value already there.
      for (int f = 0; f < flips; ++f) damaged[from + next() % (to - from)] = static_cast<char>(next());
      auto scene = read(damaged);
      if (!scene.ok()) ++failures;
    }
  }
  // Some damaged files remain readable, so no exact number is expected. A count above zero shows
  // that the damage does reach the reader's checks; a crash would end the test program before this
  // line.
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace tandrel::native_model
