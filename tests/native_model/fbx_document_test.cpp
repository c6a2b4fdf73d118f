/*
 * Writes scenes built in memory as complete FBX documents and checks the result at two levels: the
 * records that FbxReader finds in the bytes, and the counts that Assimp reports for the same file.
 * write() produces the file and its parsed form, and objects() and connections() take out what a
 * test compares. Object ids link the two: an id seen on an object must turn up again in the
 * connections that attach it. The last tests call the time and transform helpers directly and
 * check that a refused scene leaves no file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "assimp_check.hpp"
#include "fbx_reader.hpp"
#include "native_model/fbx.hpp"
#include "native_model/texture.hpp"
#include "scene_fixtures.hpp"
#include "temp_dir.hpp"

namespace tandrel::native_model {
namespace {

using testing::FbxFile;
using testing::FbxReader;
using testing::FbxRecord;
using testing::info_line;
using testing::TempDir;

// Owns the directory that holds the file, so it must stay alive while Assimp still has to read
// `path`.
struct Written {
  TempDir dir;
  std::filesystem::path path;
  FbxFile file;
};

std::unique_ptr<Written> write(const ModelScene& scene) {
  auto out = std::make_unique<Written>();
  auto path = write_fbx_document(scene, out->dir.path());
  EXPECT_TRUE(path.ok()) << path.error().full();
  out->path = *path;
  const auto bytes = testing::read_file(out->path);
  out->file = FbxReader(bytes).parse();
  return out;
}

using Conn = std::tuple<std::string, std::int64_t, std::int64_t, std::string>;

// Each connection as kind, child id, parent id and property name. "OO" joins two objects and has
// no fourth value, which becomes an empty string here; "OP" names the property it feeds.
std::vector<Conn> connections(const FbxFile& f) {
  std::vector<Conn> out;
  for (const auto* c : f.find("Connections")->all("C"))
    out.emplace_back(c->props[0].s, c->props[1].i, c->props[2].i, c->props.size() > 3 ? c->props[3].s : "");
  return out;
}

// Returns the records in file order, which the tests rely on when they index the result. The
// pointers refer into `f`.
std::vector<const FbxRecord*> objects(const FbxFile& f, const std::string& name) {
  return f.find("Objects")->all(name);
}

TEST(FbxDocument, MinimalSceneIdsAndConnections) {
  const auto w = write(testing::minimal_scene());
  const auto& f = w->file;
  std::vector<std::string> top;
  for (const auto& r : f.top) top.push_back(r.name);
  EXPECT_EQ(top,
            (std::vector<std::string>{"FBXHeaderExtension", "GlobalSettings", "Documents", "Objects", "Connections"}));
  auto models = objects(f, "Model");
  ASSERT_EQ(models.size(), 2u);
  // Node i gets id 1000 + i. Mesh 0 has 100000 for its geometry and 100001 for the model that
  // carries it, and materials count from 1000000000.
  EXPECT_EQ(models[0]->props[0].i, 1000);
  EXPECT_EQ(models[0]->props[1].s, std::string("Root\0\x01Model", 11));
  EXPECT_EQ(models[0]->props[2].s, "Null");
  EXPECT_EQ(models[1]->props[0].i, 100001);
  EXPECT_EQ(models[1]->props[2].s, "Mesh");
  EXPECT_EQ(objects(f, "Material")[0]->props[0].i, 1000000000);
  EXPECT_EQ(objects(f, "Geometry")[0]->props[0].i, 100000);
  // Id 0 is the document's own root. The geometry and the material both hang off the mesh's model,
  // not off the node above it.
  EXPECT_EQ(
      connections(f),
      (std::vector<Conn>{
          {"OO", 1000, 0, ""}, {"OO", 100001, 1000, ""}, {"OO", 100000, 100001, ""}, {"OO", 1000000000, 100001, ""}}));
  const FbxRecord* layer = objects(f, "Geometry")[0]->child("Layer");
  ASSERT_NE(layer, nullptr);
  auto elements = layer->all("LayerElement");
  // This mesh yields a material layer and nothing else.
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0]->child("Type")->props[0].s, "LayerElementMaterial");
  const auto polygon = objects(f, "Geometry")[0]->child("PolygonVertexIndex")->props[0].ints;
  // Triangle 0, 1, 2, with its last corner stored as -(2 + 1) = -3 to mark the end of the polygon.
  EXPECT_EQ(polygon, (std::vector<std::int64_t>{0, 1, -3}));
  // The enum row carries an Int32.
  const auto rows = models[0]->child("Properties70")->all("P");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3]->props[0].s, "InheritType");
  EXPECT_EQ(rows[3]->props[4].code, 'I');

  // The reader adds its own root node above ours.
  const std::string report = testing::expect_assimp_reads(w->path, 3, 1, 1);
  EXPECT_EQ(info_line(report, "Faces:"), "1") << report;
}

TEST(FbxDocument, SkinnedModelClustersAndBindPose) {
  const ModelScene scene = testing::skinned_scene();
  const auto w = write(scene);
  const auto& f = w->file;
  const auto conns = connections(f);
  // The skinned mesh hangs off the root, not its node (1003).
  EXPECT_NE(std::find(conns.begin(), conns.end(), Conn{"OO", 100001, 0, ""}), conns.end());
  auto attrs = objects(f, "NodeAttribute");
  ASSERT_EQ(attrs.size(), 2u);
  // Only the two joints have a node attribute, numbered 30000 plus the node index. Their models
  // are of type LimbNode, while the plain node 3 stays Null.
  EXPECT_EQ(attrs[0]->props[0].i, 30001);
  EXPECT_EQ(attrs[1]->props[0].i, 30002);
  auto models = objects(f, "Model");
  EXPECT_EQ(models[1]->props[2].s, "LimbNode");
  EXPECT_EQ(models[3]->props[2].s, "Null");

  auto deformers = objects(f, "Deformer");
  ASSERT_EQ(deformers.size(), 3u);  // skin + two clusters
  EXPECT_EQ(deformers[0]->props[2].s, "Skin");
  EXPECT_EQ(deformers[0]->props[0].i, 2000000000);
  const auto& c0 = *deformers[1];
  const auto& c1 = *deformers[2];
  // A cluster lists just the vertices its joint moves, with the weights in the same order. Vertex
  // 3 is shared, so it appears in both clusters with 0.5 each.
  EXPECT_EQ(c0.child("Indexes")->props[0].ints, (std::vector<std::int64_t>{0, 1, 3}));
  EXPECT_EQ(c0.child("Weights")->props[0].reals, (std::vector<double>{1.0, 1.0, 0.5}));
  EXPECT_EQ(c1.child("Indexes")->props[0].ints, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(c1.child("Weights")->props[0].reals, (std::vector<double>{1.0, 0.5}));
  // TransformLink is the joint's bind matrix: the inverse of its inverse bind matrix.
  EXPECT_EQ(c1.child("TransformLink")->props[0].reals[13], 1.0);
  EXPECT_EQ(c1.child("Transform")->props[0].reals[13], -1.0);
  // The joint's node is attached to its own cluster, the second one, which ties the weights to the
  // joint.
  EXPECT_NE(std::find(conns.begin(), conns.end(), Conn{"OO", 1002, 2000000002, ""}), conns.end());

  auto poses = objects(f, "Pose");
  ASSERT_EQ(poses.size(), 1u);
  // The mesh's model and the two joints; the other nodes are not part of the pose.
  EXPECT_EQ(poses[0]->child("NbPoseNodes")->props[0].i, 3);
  auto pose_nodes = poses[0]->all("PoseNode");
  ASSERT_EQ(pose_nodes.size(), 3u);
  EXPECT_EQ(pose_nodes[0]->child("Node")->props[0].i, 100001);
  EXPECT_EQ(pose_nodes[2]->child("Node")->props[0].i, 1002);

  // Four nodes of the scene, the mesh's model and Assimp's own root make six.
  const std::string report = testing::expect_assimp_reads(w->path, 6, 1, 1);
  EXPECT_EQ(info_line(report, "Bones:"), "2") << report;
  EXPECT_EQ(info_line(report, "Faces:"), "2") << report;
}

TEST(FbxDocument, MorphTargetsAndDeformPercentCurves) {
  ModelScene scene = testing::minimal_scene();
  // A node without meshes, to be the target of a channel that has nothing to move.
  SceneNode empty;
  empty.name = "Empty";
  scene.nodes.push_back(empty);
  SceneMesh& m = scene.meshes[0];
  // Two targets that shift the whole triangle by 1, the first along z and the second along x.
  m.morph_positions = {{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}, {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}}};
  m.morph_normals = {{}, {}};
  m.morph_weights = {0.3f};  // the second target has no default weight
  SceneAnimation anim;
  anim.name = "Blink";
  AnimationChannel deform;
  deform.property = AnimatedProperty::deform_percent;
  deform.components = 2;
  deform.target = 0;
  deform.times = {0.0f, 1.0f};
  // Values are stored key by key, one per target: 0 and 10 at the first key, 100 and 50 at the
  // second. The second target's curve must therefore come out as 10, 50.
  deform.values = {0, 10, 100, 50};
  anim.channels.push_back(deform);
  AnimationChannel nothing = deform;  // on a node without meshes: no curve node
  nothing.target = 1;
  anim.channels.push_back(nothing);
  AnimationChannel move;
  move.property = AnimatedProperty::translation;
  move.target = 0;
  move.step = true;
  move.times = {0.0f, 2.5f};
  move.values = {0, 0, 0, 1, 2, 3};
  anim.channels.push_back(move);
  scene.animations.push_back(anim);

  const auto w = write(scene);
  const auto& f = w->file;
  auto deformers = objects(f, "Deformer");
  ASSERT_EQ(deformers.size(), 3u);
  EXPECT_EQ(deformers[0]->props[2].s, "BlendShape");
  // The weight 0.3 is written as a percentage; the target without a weight gets 0.
  EXPECT_NEAR(deformers[1]->child("DeformPercent")->props[0].d, 30.0, 1e-5);
  EXPECT_EQ(deformers[2]->child("DeformPercent")->props[0].d, 0.0);
  EXPECT_EQ(deformers[1]->props[0].i, 2000000001);
  auto shapes = objects(f, "Geometry");
  // The mesh's own geometry and one shape for each of the two targets.
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[1]->props[0].i, 2000000002);
  EXPECT_EQ(shapes[1]->child("Indexes")->props[0].ints, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(shapes[1]->child("Normals"), nullptr);

  auto stacks = objects(f, "AnimationStack");
  ASSERT_EQ(stacks.size(), 1u);
  const auto rows = stacks[0]->child("Properties70")->all("P");
  // The stack runs to the last key of its longest channel, 2.5 s, not to the 1 s of the morph
  // channel.
  EXPECT_EQ(rows[1]->props[4].i, fbx_time(2.5f));
  auto layers = objects(f, "AnimationLayer");
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_TRUE(layers[0]->children.empty());
  // An empty layer still carries a null record, unlike the record opened and closed without
  // children in the container tests.
  EXPECT_TRUE(layers[0]->has_null_record);
  auto curve_nodes = objects(f, "AnimationCurveNode");
  ASSERT_EQ(curve_nodes.size(), 3u);  // two morph targets + one translation
  auto curves = objects(f, "AnimationCurve");
  // One curve per morph target and three for the axes of the translation, so index 4 is the
  // translation's z.
  ASSERT_EQ(curves.size(), 5u);
  EXPECT_EQ(curves[1]->child("KeyValueFloat")->props[0].reals, (std::vector<double>{10, 50}));
  // One second is 46186158000 ticks.
  EXPECT_EQ(curves[1]->child("KeyTime")->props[0].ints, (std::vector<std::int64_t>{0, 46186158000}));
  // 4 stands for linear and 2 for constant interpolation, which the `step` channel asks for. One
  // entry serves all keys of the curve.
  EXPECT_EQ(curves[0]->child("KeyAttrFlags")->props[0].ints, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(curves[4]->child("KeyAttrFlags")->props[0].ints, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(curves[4]->child("Default")->props[0].d, 0.0);
  const auto conns = connections(f);
  EXPECT_NE(std::find(conns.begin(), conns.end(), Conn{"OP", curve_nodes[0]->props[0].i, 2000000001, "DeformPercent"}),
            conns.end());
  EXPECT_NE(std::find(conns.begin(), conns.end(), Conn{"OP", curve_nodes[2]->props[0].i, 1000, "Lcl Translation"}),
            conns.end());
  EXPECT_NE(std::find(conns.begin(), conns.end(), Conn{"OP", curves[4]->props[0].i, curve_nodes[2]->props[0].i, "d|Z"}),
            conns.end());

  const std::string report = testing::expect_assimp_reads(w->path, 4, 1, 1);
  EXPECT_EQ(info_line(report, "Animations:"), "1") << report;
}

TEST(FbxDocument, EmbeddedTexturesAndMaterialProperties) {
  ModelScene scene = testing::minimal_scene();
  std::vector<std::uint8_t> rgba = {255, 0, 0, 255};
  auto png = encode_png_rgba(RgbaImage{1, 1, rgba});
  ASSERT_TRUE(png.ok());
  SceneMaterial mat;
  mat.base_color = {0.5f, 0.5f, 0.5f, 0.25f};
  mat.roughness = 0.5f;
  mat.textures.push_back({*png, TextureSlot::map_Kd});
  mat.textures.push_back({*png, TextureSlot::norm});
  // Put in front of the default material, which moves to index 1; the mesh is then set to use the
  // new one.
  scene.materials.insert(scene.materials.begin(), mat);
  scene.meshes[0].material = 0;

  const auto w = write(scene);
  const auto& f = w->file;
  auto videos = objects(f, "Video");
  ASSERT_EQ(videos.size(), 2u);
  // Each texture takes two ids after its material's: 1 and 2 for the first texture and its video,
  // 3 and 4 for the second pair. The file name is made from the material index and the texture
  // index.
  EXPECT_EQ(videos[1]->props[0].i, 1000000004);
  EXPECT_EQ(videos[1]->child("Filename")->props[0].s, "texture_0_1.png");
  // The PNG is embedded byte for byte.
  EXPECT_EQ(videos[1]->child("Content")->props[0].s, std::string(png->begin(), png->end()));
  auto textures = objects(f, "Texture");
  EXPECT_EQ(textures[1]->props[0].i, 1000000003);
  EXPECT_EQ(textures[1]->child("FileName")->props[0].s, "texture_0_1.png");
  const auto conns = connections(f);
  EXPECT_NE(std::find(conns.begin(), conns.end(), Conn{"OP", 1000000003, 1000000000, "NormalMap"}), conns.end());
  EXPECT_NE(std::find(conns.begin(), conns.end(), Conn{"OP", 1000000001, 1000000000, "DiffuseColor"}), conns.end());
  EXPECT_NE(std::find(conns.begin(), conns.end(), Conn{"OO", 1000000002, 1000000001, ""}), conns.end());
  const auto rows = objects(f, "Material")[0]->child("Properties70")->all("P");
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_NEAR(rows[0]->props[4].d, 0.7353569, 1e-6);  // DiffuseColor sRGB
  // Transparency is the complement of alpha: 1 - 0.25.
  EXPECT_EQ(rows[2]->props[4].d, 0.75);               // TransparencyFactor
  EXPECT_EQ(rows[6]->props[4].d, 25.0);               // Shininess

  // The reader converts only materials in use: the unused default material is not listed.
  const std::string report = testing::expect_assimp_reads(w->path, 3, 1, 1);
  EXPECT_EQ(info_line(report, "Textures (embed.):"), "2") << report;
}

// Converting a float beyond the range of the integer type is undefined in C++, so fbx_time has to
// limit the value before the cast. Large values and infinity give the nearest end of the range,
// and NaN gives 0.
TEST(FbxDocument, FbxTimeSaturates) {
  struct Case {
    float seconds;
    std::int64_t ticks;
  };
  const Case cases[] = {
      {0.0f, 0},
      {1.0f, 46186158000},
      {-1.0f, -46186158000},
      {-1e30f, std::numeric_limits<std::int64_t>::min()},
      {1e30f, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fbx_time(c.seconds), c.ticks) << c.seconds;
}

TEST(FbxDocument, TransformSplit) {
  struct Case {
    const char* what;
    Mat4 m;
    Vec3 t, r, s;
  };
  // Sine and cosine of 45 degrees, so the quaternion (0, 0, h, h) is a turn of 90 degrees about z.
  const float h = 0.7071068f;
  // A mirrored matrix keeps its reflection as a negative x scale. With a zero scale one axis is
  // lost and the rotation cannot be recovered, so it is reported as 0 although the matrix was
  // built with 90 degrees.
  const Case cases[] = {
      {"identity", kIdentityMatrix, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}},
      {"trs", mat4_from_trs({1, 2, 3}, {0, 0, h, h}, {2, 2, 2}), {1, 2, 3}, {0, 0, 90}, {2, 2, 2}},
      {"mirrored", mat4_from_trs({0, 0, 0}, {0, 0, 0, 1}, {-1, 1, 1}), {0, 0, 0}, {0, 0, 0}, {-1, 1, 1}},
      {"zero scale", mat4_from_trs({4, 0, 0}, {0, 0, h, h}, {0, 1, 1}), {4, 0, 0}, {0, 0, 0}, {0, 1, 1}},
  };
  for (const auto& c : cases) {
    const FbxTransform t = split_fbx_transform(c.m);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(t.translation[i], c.t[i], 1e-5f) << c.what;
      // The tolerance is wider than for the other parts because the angles are in degrees.
      EXPECT_NEAR(t.rotation_degrees[i], c.r[i], 1e-3f) << c.what;
      EXPECT_NEAR(t.scale[i], c.s[i], 1e-5f) << c.what;
    }
  }
}

TEST(FbxDocument, RefusesExistingFileAndBrokenScene) {
  TempDir dir;
  testing::write_file(dir / "model.fbx", "");
  auto existing = write_fbx_document(testing::minimal_scene(), dir.path());
  ASSERT_FALSE(existing.ok());
  // The file that was already there must be left untouched, here still empty.
  EXPECT_EQ(testing::read_text(dir / "model.fbx"), "");

  TempDir dir2;
  ModelScene broken = testing::minimal_scene();
  // The triangle mesh has no vertex 7, so the scene is refused and no model.fbx may remain.
  broken.meshes[0].indices = {0, 1, 7};
  auto r = write_fbx_document(broken, dir2.path());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(dir2 / "model.fbx"));

  ModelScene no_bind = testing::skinned_scene();
  // Two joints now have one matrix between them. The same directory is used again, which works
  // because the refused write before it left no file in the way.
  no_bind.skins[0].inverse_bind_matrices.pop_back();
  auto missing = write_fbx_document(no_bind, dir2.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "missing inverse bind");
}

}  // namespace
}  // namespace tandrel::native_model
