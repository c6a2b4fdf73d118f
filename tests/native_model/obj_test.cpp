/*
 * Checks the OBJ and MTL writer by comparing its output with text worked out here. Scenes are
 * built in memory, with meshes, nodes, materials and skins linked by index, and handed to
 * write_obj_model with a fresh TempDir. The written files are read back and compared, and three of
 * the tests also have Assimp load the result as a second opinion. Expected lines built in code go
 * through fmt, so they carry the formatter's own digits; the float table pins that formatter down
 * separately.
 */
#include "native_model/obj.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "assimp_check.hpp"
#include "native_model/texture.hpp"
#include "scene_fixtures.hpp"
#include "temp_dir.hpp"

namespace tandrel::native_model {
namespace {

using testing::info_line;
using testing::TempDir;

// The return value marks where the text in buf stops, so nothing here depends on a terminating
// null. Both constructor arguments are evaluated before the string copies buf, so the digits are
// in place by then.
std::string fmt(float v) {
  char buf[64];
  return std::string(buf, format_obj_float(v, buf));
}

// The text is the shortest fixed notation that still reads back as the same float: one third needs
// eight digits, and 1e-7 is written out without an exponent. Negative zero keeps its sign. 1e20f
// shows the exact integer the float holds, not a 1 followed by twenty zeros.
TEST(ObjText, ShortestFixedFloats) {
  struct Case {
    float v;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1"},
      {0.5f, "0.5"},
      {1.0f / 3.0f, "0.33333334"},
      {1e-7f, "0.0000001"},
      {-0.0f, "-0"},
      {-2.25f, "-2.25"},
      {1e20f, "100000002004087734272"},
      {16777215.0f, "16777215"},
      {16777216.0f, "16777216"},
      {-3.0f, "-3"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.v), c.text);
  // The longest possible text fits the documented 64 bytes.
  EXPECT_LE(fmt(-std::numeric_limits<float>::denorm_min()).size(), 64u);
  // The largest magnitude has 39 digits before the point, 40 characters with the sign.
  EXPECT_LE(fmt(-std::numeric_limits<float>::max()).size(), 64u);
}

TEST(ObjWriter, MinimalSceneGoldenText) {
  TempDir dir;
  // The returned paths are part of the contract: the model comes first, then the material library,
  // then any textures.
  auto paths = write_obj_model(testing::minimal_scene(), dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error().full();
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ((*paths)[0], dir / "model.obj");
  EXPECT_EQ((*paths)[1], dir / "materials.mtl");
  EXPECT_EQ(testing::read_text(dir / "model.obj"),
            "# Static model; skeletal animation is only available in FBX\n"
            "mtllib materials.mtl\n"
            "o mesh_0\n"
            "usemtl material_0\n"
            "v 0 0 0\n"
            "v 1 0 0\n"
            "v 0 1 0\n"
            "f 1 2 3\n");
  EXPECT_EQ(testing::read_text(dir / "materials.mtl"),
            "newmtl material_0\n"
            "Kd 1 1 1\n"
            "d 1\n"
            "Pr 1\n"
            "Pm 0\n"
            "Ke 0 0 0\n");
  // Equal text alone would not show that the file is usable, so an independent reader loads it and
  // must find the single triangle.
  const std::string report = testing::expect_assimp_reads(dir / "model.obj", 2, 1, 1);
  EXPECT_EQ(info_line(report, "Faces:"), "1") << report;
}

// Two meshes: numbering runs on across meshes per kind, the second node is mirrored, carries
// vertex colours and texture coordinates, and its material has a normal map.
ModelScene two_mesh_scene() {
  ModelScene s = testing::minimal_scene();
  // The first normal has length 2 on purpose: the golden text expects it as 0 0 1, so the writer
  // has to normalise it.
  s.meshes[0].normals = {{0, 0, 2}, {0, 0, 1}, {0, 0, 1}};
  SceneNode mirrored;
  mirrored.name = "Mirror";
  // A scale of -1 on x makes the determinant negative, which turns triangles inside out unless
  // their corner order is reversed as well.
  mirrored.world = mat4_from_trs({0, 0, 2}, {0, 0, 0, 1}, {-1, 1, 1});
  mirrored.local = mirrored.world;
  s.nodes.push_back(mirrored);
  SceneMesh m;
  m.node = 1;
  m.material = 0;
  m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  m.uv0 = {{0.25f, 0.25f}, {1, 0}, {0, 1}, {1, 1}};
  // Alpha differs from 1 in the first colour, yet the expected vertex line has only three colour
  // values, so a leaked alpha would show.
  m.colors = {{1, 0.5f, 0, 0.25f}, {0, 0, 0, 1}, {0, 0, 0, 1}, {1, 1, 1, 1}};
  m.indices = {0, 1, 2, 1, 3, 2, 0};  // the trailing incomplete triangle is ignored
  s.meshes.push_back(m);
  SceneMaterial mat;
  mat.base_color = {0.5f, 0.5f, 0.5f, 0.25f};
  mat.roughness = 0.5f;
  mat.metallic = 0.25f;
  mat.emissive = {1, 0, 0};
  auto png = encode_png_rgba(RgbaImage{1, 1, {0, 0, 255, 255}});
  // The same image is attached under two slots and still gives two files, named after the material
  // index and the texture's position in that material.
  mat.textures.push_back({*png, TextureSlot::map_Kd});
  mat.textures.push_back({*png, TextureSlot::norm});
  // Inserting at the front makes this material number 0 and moves the default one to 1. That is
  // why the first mesh is switched to 1 below, while the new mesh already refers to 0.
  s.materials.insert(s.materials.begin(), mat);
  s.meshes[0].material = 1;
  return s;
}

TEST(ObjWriter, NumberingMirroredWindingColoursAndTextures) {
  TempDir dir;
  ModelScene scene = two_mesh_scene();
  scene.meshes[1].indices.pop_back();  // keep the scene valid for the writer's own check
  scene.meshes[1].indices = {0, 1, 2, 1, 3, 2};
  auto paths = write_obj_model(scene, dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error().full();
  ASSERT_EQ(paths->size(), 4u);
  EXPECT_EQ((*paths)[2], dir / "texture_0_0.png");
  EXPECT_EQ((*paths)[3], dir / "texture_0_1.png");
  const std::string srgb_half = fmt(linear_to_srgb(0.5f));
  // Only the leading digits are fixed by hand, which proves that 0.5 was converted to sRGB. The
  // remaining digits come from the same function the golden text uses.
  EXPECT_EQ(srgb_half.substr(0, 6), "0.7353");
  // In mesh_1 positions continue at 4 after the three of mesh_0, but texture coordinates start at
  // 1 because mesh_0 has none. Mirroring swaps the last two corners, so indices 0, 1, 2 become 4/1
  // 6/3 5/2. The v coordinate is flipped: 0.25 is written as 0.75.
  EXPECT_EQ(testing::read_text(dir / "model.obj"),
            "# Static model; skeletal animation is only available in FBX\n"
            "mtllib materials.mtl\n"
            "o mesh_0\n"
            "usemtl material_1\n"
            "v 0 0 0\n"
            "v 1 0 0\n"
            "v 0 1 0\n"
            "vn 0 0 1\n"
            "vn 0 0 1\n"
            "vn 0 0 1\n"
            "f 1//1 2//2 3//3\n"
            "o mesh_1\n"
            "usemtl material_0\n"
            "v 0 0 2 1 " +
                srgb_half +
                " 0\n"
                "v -1 0 2 0 0 0\n"
                "v 0 1 2 0 0 0\n"
                "v -1 1 2 1 1 1\n"
                "vt 0.25 0.75\n"
                "vt 1 1\n"
                "vt 0 0\n"
                "vt 1 0\n"
                "f 4/1 6/3 5/2\n"
                "f 5/2 6/3 7/4\n");
  // Base colour is written in sRGB, while its alpha goes unconverted into the d line. Texture
  // lines follow the scalar values of their own material.
  EXPECT_EQ(testing::read_text(dir / "materials.mtl"),
            "newmtl material_0\n"
            "Kd " +
                srgb_half + " " + srgb_half + " " + srgb_half +
                "\n"
                "d 0.25\n"
                "Pr 0.5\n"
                "Pm 0.25\n"
                "Ke 1 0 0\n"
                "map_Kd texture_0_0.png\n"
                "norm texture_0_1.png\n"
                "newmtl material_1\n"
                "Kd 1 1 1\n"
                "d 1\n"
                "Pr 1\n"
                "Pm 0\n"
                "Ke 0 0 0\n");
  // The PNG must reach the disk byte for byte, without being encoded again.
  EXPECT_EQ(testing::read_file(dir / "texture_0_1.png"), scene.materials[0].textures[1].png);
  const std::string report = testing::expect_assimp_reads(dir / "model.obj", 3, 2, 2);
  EXPECT_EQ(info_line(report, "Faces:"), "3") << report;
  // After the reader joins identical corners: 3 + 4 vertices.
  EXPECT_EQ(info_line(report, "Vertices:"), "7") << report;
  EXPECT_NE(report.find("texture_0_0.png"), std::string::npos) << report;
}

// Long lists are formatted in blocks on several threads: a mesh longer than many blocks (and a
// second one numbered after it) must come out line for line as one loop writing it in order would.
TEST(ObjWriter, LongMeshesComeOutInOrder) {
  ModelScene scene;
  SceneNode node;
  node.name = "Big";
  node.world = mat4_from_trs({0.5f, -2, 3}, {0, 0, 0, 1}, {2, 2, 2});
  scene.nodes.push_back(node);
  scene.materials.push_back(default_material());
  // The large mesh comes first so that the small one shows whether numbering carries on correctly:
  // its first vertex must be number 100004.
  const std::size_t sizes[] = {100003, 5};
  for (std::size_t vertices : sizes) {
    SceneMesh m;
    m.node = 0;
    m.material = 0;
    for (std::size_t v = 0; v < vertices; ++v) {
      const float f = static_cast<float>(v);
      m.positions.push_back({f * 0.001f, std::sin(f), -f});
      m.normals.push_back({0, 0, 1});
      m.uv0.push_back({f / 7.0f, 0.25f});
      // No mesh has been added yet while the first one is filled, so only that one gets colours.
      // The second then has to be written with plain three-value vertex lines.
      if (scene.meshes.empty()) m.colors.push_back({0.5f, f / vertices, 1, 1});
    }
    // Three times as many triangles as vertices: the face list crosses several batches of blocks.
    for (std::size_t t = 0; t < 3 * vertices; ++t) {
      // The remainder keeps each corner within the mesh, and the three different steps give the
      // corners different sequences, so a block written out of place changes the text.
      m.indices.push_back(static_cast<std::uint32_t>(t % vertices));
      m.indices.push_back(static_cast<std::uint32_t>((t * 7 + 1) % vertices));
      m.indices.push_back(static_cast<std::uint32_t>((t * 13 + 2) % vertices));
    }
    scene.meshes.push_back(std::move(m));
  }
  TempDir dir;
  auto paths = write_obj_model(scene, dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error().full();

  // The reference text comes from one plain loop that uses the same transform, colour and number
  // functions as the checks above. This test is therefore about order and numbering, not about the
  // arithmetic.
  std::string expected =
      "# Static model; skeletal animation is only available in FBX\n"
      "mtllib materials.mtl\n";
  std::size_t before = 0;
  for (std::size_t k = 0; k < scene.meshes.size(); ++k) {
    const SceneMesh& m = scene.meshes[k];
    expected += "o mesh_" + std::to_string(k) + "\nusemtl material_0\n";
    for (std::size_t v = 0; v < m.positions.size(); ++v) {
      const Vec3 p = transform_point(node.world, m.positions[v]);
      expected += "v " + fmt(p[0]) + " " + fmt(p[1]) + " " + fmt(p[2]);
      if (v < m.colors.size()) {
        for (int c = 0; c < 3; ++c) expected += " " + fmt(linear_to_srgb(m.colors[v][c]));
      }
      expected += "\n";
    }
    for (const Vec2& uv : m.uv0) expected += "vt " + fmt(uv[0]) + " " + fmt(1.0f - uv[1]) + "\n";
    // The node scales uniformly and does not rotate, so a normal along z comes out unchanged.
    for (std::size_t v = 0; v < m.normals.size(); ++v) expected += "vn 0 0 1\n";
    for (std::size_t i = 0; i < m.indices.size(); i += 3) {
      expected += "f";
      for (std::size_t c = 0; c < 3; ++c) {
        // One number serves for position, texture coordinate and normal because both meshes have
        // equally many of each, which keeps the three counters in step. OBJ numbering starts at 1,
        // hence the added one.
        const std::string n = std::to_string(before + 1 + m.indices[i + c]);
        expected += " " + n + "/" + n + "/" + n;
      }
      expected += "\n";
    }
    before += m.positions.size();
  }
  const std::string written = testing::read_text(dir / "model.obj");
  ASSERT_EQ(written.size(), expected.size());
  // The comparison is reduced to a bool because EXPECT_EQ would print both texts on failure, and
  // they run to many megabytes.
  EXPECT_TRUE(written == expected);
}

TEST(ObjWriter, SkinMorphAndNormalBaking) {
  ModelScene s;
  SceneNode joint;
  joint.name = "J";
  joint.is_joint = true;
  joint.world = mat4_from_trs({0, 5, 0}, {0, 0, 0, 1}, {1, 1, 1});
  s.nodes.push_back(joint);
  SceneNode holder;
  holder.name = "Holder";
  holder.world = mat4_from_trs({10, 0, 0}, {0, 0, 0, 1}, {1, 1, 4});
  s.nodes.push_back(holder);
  // Joint world times inverse bind is a move of 5 - 1 = 4 along y, which is what each fully
  // weighted vertex must receive.
  s.skins.push_back({{0}, {mat4_from_trs({0, -1, 0}, {0, 0, 0, 1}, {1, 1, 1})}});
  SceneMesh m;
  m.node = 1;
  m.skin = 0;
  m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  m.normals = {{0, 0, 1}, {0, 0, 1}, {1, 0, 1}};
  m.joints = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  // Vertex 2 has no weight at all: placed by its node's world matrix.
  m.weights = {{1, 0, 0, 0}, {0.5f, 0.5f, 0, 0}, {0, 0, 0, 0}};
  m.morph_positions = {{{0, 0, 1}, {0, 0, 0}, {0, 0, 0}}};
  // The morph target has an empty normal list, so its weight of 0.5 moves positions only.
  m.morph_normals = {{}};
  m.morph_weights = {0.5f};
  m.indices = {0, 1, 2};
  s.meshes.push_back(m);
  s.materials.push_back(default_material());

  TempDir dir;
  ASSERT_TRUE(write_obj_model(s, dir.path()).ok());
  const std::string obj = testing::read_text(dir / "model.obj");
  // Vertex 0 gets half the morph offset and then the skin: z 0.5, y 4. Vertex 1 splits its weight
  // over two entries for the same joint and still moves by 4. Neither picks up the holder's x
  // offset of 10; only the unweighted vertex 2 does.
  EXPECT_NE(obj.find("v 0 4 0.5\nv 1 4 0\nv 10 1 0\n"), std::string::npos) << obj;
  // Joint-skinned normals keep their direction; the node-placed one is scaled by the
  // inverse-transpose of scale (1, 1, 4) and normalised.
  const float k = 1.0f / std::sqrt(1.0f + 0.0625f);
  EXPECT_NE(obj.find("vn 0 0 1\nvn 0 0 1\nvn " + fmt(1.0f * k) + " 0 " + fmt(0.25f * k) + "\n"), std::string::npos)
      << obj;

  testing::expect_assimp_reads(dir / "model.obj", 2, 1, 1);
  // Without weights the node matrix passed in must come back exactly, not a zero matrix that would
  // collapse the vertex to the origin.
  const Mat4 zero = vertex_skin_matrix(s.meshes[0], s, s.nodes[1].world, 2);
  EXPECT_EQ(zero, s.nodes[1].world);
}

// A file already standing under one of the output names makes the whole call fail, and its content
// has to survive.
TEST(ObjWriter, ExistingOutputIsNeverReplaced) {
  TempDir dir;
  testing::write_file(dir / "materials.mtl", "keep");
  auto r = write_obj_model(testing::minimal_scene(), dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(testing::read_text(dir / "materials.mtl"), "keep");
}

}  // namespace
}  // namespace tandrel::native_model
