// The FBX input adapter: polygon triangulation and what the reader delivers from real files.
#include <cmath>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "native_model/fbx_input.hpp"
#include "native_model/fbx_input_fixture.hpp"
#include "native_model/temp_dir.hpp"

namespace tandrel::native_model {
namespace {

namespace fs = std::filesystem;

// Checks polygon triangulation on corner lists held in memory, then loads FBX files through
// load_fbx_input and inspects the result or the error. The two area helpers share one sign
// convention, counter-clockwise positive in the xy plane, which lets the triangulation test
// compare winding and coverage. The loading tests either write a small file to a temporary
// directory or read sample models from a fixed system path, which must be present for those tests
// to pass.
double signed_area_xy(const std::vector<Vec3>& pts, const std::vector<std::uint32_t>& tris, std::size_t t) {
  const Vec3& a = pts[tris[t * 3]];
  const Vec3& b = pts[tris[t * 3 + 1]];
  const Vec3& c = pts[tris[t * 3 + 2]];
  return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
}

// Shoelace sum over the edges, the modulo closing the loop from the last corner to the first. The
// unit square adds 0 + 1 + 1 + 0 and halves it to 1; the same corners in clockwise order give -1.
double polygon_area_xy(const std::vector<Vec3>& pts) {
  double sum = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Vec3& a = pts[i];
    const Vec3& b = pts[(i + 1) % pts.size()];
    sum += a[0] * b[1] - b[0] * a[1];
  }
  return 0.5 * sum;
}

TEST(FbxTriangulation, PolygonsSplitIntoCornersMinusTwoTrianglesKeepingTheirWinding) {
  struct Case {
    const char* name;
    std::vector<Vec3> corners;
  } cases[] = {
      {"triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}},
      {"square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}},
      {"concave quad (dart)", {{0, 0, 0}, {2, 1, 0}, {4, 0, 0}, {2, 3, 0}}},
      {"L shape", {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}}},
      {"clockwise star",
       {{0, 3, 0},
        {1, 1, 0},
        {3, 1, 0},
        {1.5f, -0.5f, 0},
        {2, -3, 0},
        {0, -1.5f, 0},
        {-2, -3, 0},
        {-1.5f, -0.5f, 0},
        {-3, 1, 0},
        {-1, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> tris;
    triangulate_polygon(c.corners, tris);
    // Three indices per triangle: 3 for the triangle, 6 for the square, 12 for the L shape and 24
    // for the ten-cornered star.
    ASSERT_EQ(tris.size(), (c.corners.size() - 2) * 3);
    for (std::uint32_t i : tris) EXPECT_LT(i, c.corners.size());
    // Every triangle winds like the polygon and together they cover exactly its area.
    double area = polygon_area_xy(c.corners);
    double sum = 0;
    for (std::size_t t = 0; t < tris.size() / 3; ++t) {
      double a = signed_area_xy(c.corners, tris, t);
      // The sum alone would miss a wrong split. Fanning the dart from corner 0 gives triangles of
      // -2 and 6, which still add up to its area of 4, but -2 * 4 is negative and fails here.
      // Multiplying by the polygon's area makes the test work for the clockwise star as well.
      EXPECT_GT(a * area, 0) << "triangle " << t;
      sum += a;
    }
    EXPECT_NEAR(sum, area, 1e-9);
  }
  std::vector<std::uint32_t> none;
  triangulate_polygon(std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}}, none);
  EXPECT_TRUE(none.empty());
  // Collapsed polygons still give corners − 2 triangles.
  std::vector<std::uint32_t> flat;
  triangulate_polygon(std::vector<Vec3>(5, Vec3{1, 1, 1}), flat);
  EXPECT_EQ(flat.size(), 9u);
}

TEST(FbxInput, DeepHierarchiesAreRefused) {
  // Nodes nested 129 levels below the scene root.
  testing::TempDir dir;
  // The default document supplies the frame; ids from 1000 keep the added nodes clear of its own
  // 100, 200 and 300.
  fbx_fixture::AsciiFbx fbx;
  std::string text = fbx.render();
  std::string models, links;
  for (int i = 0; i < 129; ++i) {
    models += "\tModel: " + std::to_string(1000 + i) + ", \"Model::n" + std::to_string(i) +
              "\", \"Null\" {\n\t\tVersion: 232\n\t}\n";
    // Each node hangs below the one before it: node 0 links 1000 to the root 0, node 1 links 1001
    // to 1000, and so on down to 1128.
    links += "\tC: \"OO\"," + std::to_string(1000 + i) + "," + std::to_string(i == 0 ? 0 : 999 + i) + "\n";
  }
  // Inserting before the brace that closes Objects puts the new models inside that section.
  text.insert(text.find("}\nConnections:"), models);
  // The last brace closes Connections, so the links land inside it.
  text.insert(text.rfind("}\n"), links);
  testing::write_file(dir / "deep.fbx", text);
  auto r = load_fbx_input(dir / "deep.fbx", FbxLoadMode::pass_through_check);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "node depth limit exceeded");
}

TEST(FbxInput, EmbeddedTexturesAndSkinsFromShippedSamples) {
  const fs::path models = "/usr/share/assimp/models/FBX";
  auto ascii = load_fbx_input(models / "embedded_ascii/box.FBX", FbxLoadMode::conversion);
  ASSERT_TRUE(ascii.ok()) << ascii.error().full();
  ASSERT_EQ(ascii->textures.size(), 1u);
  EXPECT_EQ(ascii->textures[0].name, "..\\..\\..\\Desktop\\uv_test.png");
  // Guards the index below and asks for more than the eight bytes of a PNG signature.
  ASSERT_GT(ascii->textures[0].content.size(), 8u);
  EXPECT_EQ(ascii->textures[0].content[1], 'P');  // a PNG file
  ASSERT_EQ(ascii->materials.size(), 1u);
  // The slot holds an index into textures. An empty slot would compare unequal to 0 and fail as
  // well.
  EXPECT_EQ(ascii->materials[0].slot_textures[0], 0u);

  // A skinned mesh arrives evaluated in world space, one skinned position per vertex.
  auto skinned = load_fbx_input(models / "huesitos.fbx", FbxLoadMode::conversion);
  ASSERT_TRUE(skinned.ok()) << skinned.error().full();
  ASSERT_EQ(skinned->parts.size(), 1u);
  const FbxMeshPart& part = skinned->parts[0];
  EXPECT_EQ(part.skinned_positions.size(), part.positions.size());
  EXPECT_EQ(part.skinned_normals.size(), part.positions.size());
  // The pass-through check reads only what it needs.
  auto check = load_fbx_input(models / "huesitos.fbx", FbxLoadMode::pass_through_check);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->mesh_count, 1u);
  // The mesh is counted and has its part, but the part carries no vertex data in this mode.
  EXPECT_TRUE(check->parts[0].positions.empty());
}

TEST(FbxInput, MaxPhysicalMaterialsKeepTheirPbrInputs) {
  const fs::path models = "/usr/share/assimp/models/FBX";
  auto metal = load_fbx_input(models / "maxPbrMaterial_metalRough.fbx", FbxLoadMode::conversion);
  ASSERT_TRUE(metal.ok()) << metal.error().full();
  ASSERT_EQ(metal->materials.size(), 1u);
  const FbxMaterialInput& m = metal->materials[0];
  EXPECT_EQ(m.base_color, (Vec3{0, 1, 1}));
  // An absent roughness compares unequal to any number, so this also proves that the value was
  // found.
  EXPECT_EQ(m.roughness, 0.5f);
  EXPECT_EQ(m.metalness, 0.25f);
  EXPECT_EQ(m.emission_color, (Vec3{1, 1, 0}));
  // The position in this table is the slot number, so the order must follow the slots of
  // slot_textures.
  const char* expected[kTextureSlotCount] = {"Textures\\albedo.png",    "Textures\\roughness.png",
                                             "Textures\\metalness.png", "Textures\\normal.png",
                                             "Textures\\occlusion.png", "Textures\\emission.png"};
  for (std::size_t slot = 0; slot < kTextureSlotCount; ++slot) {
    ASSERT_TRUE(m.slot_textures[slot].has_value()) << slot;
    EXPECT_EQ(metal->textures[*m.slot_textures[slot]].name, expected[slot]);
  }

  // Specular/glossiness: roughness is the inverted glossiness.
  auto gloss = load_fbx_input(models / "maxPbrMaterial_specGloss.fbx", FbxLoadMode::conversion);
  ASSERT_TRUE(gloss.ok()) << gloss.error().full();
  ASSERT_TRUE(gloss->materials[0].roughness.has_value());
  // The expected 0.67 corresponds to a glossiness of 0.33; the tolerance absorbs float rounding in
  // the subtraction.
  EXPECT_NEAR(*gloss->materials[0].roughness, 0.67f, 1e-6);
}

TEST(FbxInput, OnlyFbxIsRead) {
  testing::TempDir dir;
  // Valid Wavefront OBJ text under an FBX name is not handed to another reader.
  testing::write_file(dir / "m.fbx", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  EXPECT_FALSE(load_fbx_input(dir / "m.fbx", FbxLoadMode::conversion).ok());
}

}  // namespace
}  // namespace tandrel::native_model
