// A GLB read into the scene and written as FBX and as OBJ: the independent reader must find the
// same geometry in both outputs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assimp_check.hpp"
#include "native_model/fbx.hpp"
#include "native_model/glb.hpp"
#include "native_model/obj.hpp"
#include "temp_dir.hpp"

namespace tandrel::native_model {
namespace {

TEST(ModelRoundTrip, GlbCubeToFbxAndObj) {
  const auto glb = testing::read_file(std::filesystem::path(TANDREL_TEST_DATA_DIR) / "glb/cube.glb");
  ASSERT_FALSE(glb.empty());
  testing::TempDir dir;
  auto scene = read_glb_scene_bytes(std::string(glb.begin(), glb.end()), dir.path(), nlohmann::json::object());
  ASSERT_TRUE(scene.ok()) << scene.error().full();
  std::size_t triangles = 0;
  for (const auto& m : scene->meshes) triangles += m.triangle_count();

  auto fbx = write_fbx_document(*scene, dir.path());
  ASSERT_TRUE(fbx.ok()) << fbx.error().full();
  const std::string fbx_report = testing::expect_assimp_reads(*fbx, 3, 1, 1);
  EXPECT_EQ(testing::info_line(fbx_report, "Faces:"), std::to_string(triangles));

  auto obj = write_obj_model(*scene, dir.path());
  ASSERT_TRUE(obj.ok()) << obj.error().full();
  const std::string obj_report = testing::expect_assimp_reads(obj->front(), 2, 1, 1);
  EXPECT_EQ(testing::info_line(obj_report, "Faces:"), std::to_string(triangles));
}

}  // namespace
}  // namespace tandrel::native_model
