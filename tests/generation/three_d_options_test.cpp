// The Meshy option rules and the guard that keeps them away from Tripo3D models.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "generation/three_d_options.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;

// Each row sets fields on a default-constructed options object. The validator then either fills an
// empty JSON object or returns an error, and one string comparison covers both outcomes.
// nlohmann's default object keeps its keys sorted, so expected documents list members
// alphabetically, whatever order they are set in.
TEST(ThreeDOptions, MeshyRules) {
  struct Case {
    std::function<void(ThreeDModelOptions&)> set;
    std::string expected;  // modelInputs as compact JSON, or the error
  } cases[] = {
      {[](ThreeDModelOptions& o) {
         o.meshy_model_type = "smart-topology";
         o.ai_model = "meshy-t2";
         o.target_polycount = 15000;
       },
       R"({"aiModel":"meshy-t2","meshyModelType":"smart-topology","targetPolycount":15000})"},
      {[](ThreeDModelOptions& o) {
         o.meshy_model_type = "smart-topology";
         o.ai_model = "meshy-t2";
         // One face more than the accepted row above, so the T2 limit of 15000 is inclusive.
         o.target_polycount = 15001;
       },
       "Meshy T2 supports at most 15000 faces"},
      {[](ThreeDModelOptions& o) {
         o.meshy_model_type = "smart-topology";
         o.ai_model = "meshy-6";
       },
       "Smart Topology requires --ai-model meshy-t1 or meshy-t2"},
      {[](ThreeDModelOptions& o) {
         o.meshy_model_type = "smart-topology";
         o.ai_model = "meshy-t1";
         // The value is false and still refused: with smart topology it is the presence of the
         // option that counts, not what it asks for.
         o.should_remesh = false;
       },
       "Smart Topology does not accept --topology or --should-remesh"},
      {[](ThreeDModelOptions& o) { o.ai_model = "meshy-t1"; },
       "Meshy T1/T2 requires --meshy-model-type smart-topology"},
      {[](ThreeDModelOptions& o) { o.topology = "quad"; },
       "Meshy face count and topology require --should-remesh true"},
      {[](ThreeDModelOptions& o) {
         // Topology is compared untrimmed, so the leading space alone causes the refusal.
         o.topology = " quad";
         o.should_remesh = true;
       },
       "--topology must be triangle or quad"},
      {[](ThreeDModelOptions& o) {
         o.topology = "quad";
         o.should_remesh = true;
         // A blank negative prompt leaves no member in the output, while the pose mode " t " is
         // trimmed and sent as "t".
         o.negative_prompt = "  ";
         o.pose_mode = " t ";
       },
       R"({"poseMode":"t","shouldRemesh":true,"topology":"quad"})"},
      {[](ThreeDModelOptions& o) {
         // One below the lower bound. Remeshing is on, so the earlier rule about --should-remesh
         // cannot be what refuses this row.
         o.target_polycount = 99;
         o.should_remesh = true;
       },
       "--target-polycount must be between 100 and 300000"},
      {[](ThreeDModelOptions& o) { o.hd_texture = true; }, R"({"hdTexture":true})"},
      {[](ThreeDModelOptions& o) {
         // Even false is refused once meshy-7 is named, whereas the row above passes true with no
         // model set.
         o.hd_texture = false;
         o.ai_model = "meshy-7";
       },
       "--hd-texture is not supported by the selected Meshy model; omit this legacy option to use the server-selected "
       "current model"},
      {[](ThreeDModelOptions& o) {
         o.image_enhancement = true;
         o.ai_model = "";
       },
       "image enhancement requires Meshy 6/7/latest (or a compatible server default)"},
      {[](ThreeDModelOptions& o) {
         o.image_enhancement = true;
         o.ai_model = "meshy-7";
         // An explicit false is sent on; an option that was not set is left out altogether.
         o.enable_pbr = false;
       },
       R"({"aiModel":"meshy-7","enablePbr":false,"imageEnhancement":true})"},
  };
  for (const Case& c : cases) {
    ThreeDModelOptions o;
    c.set(o);
    json inputs = json::object();
    Status s = validate_meshy_options(inputs, o);
    // The error is read only when the status is false.
    EXPECT_EQ(s ? inputs.dump() : s.error().full(), c.expected);
  }
}

TEST(ThreeDOptions, TripoRefusesMeshyOptions) {
  ThreeDModelOptions none;
  EXPECT_TRUE(reject_meshy_options_for_tripo(none));
  ThreeDModelOptions pose;
  pose.pose_mode = "";
  // Both options are set, and the controls message wins over the one that negative_prompt gets
  // alone below.
  pose.negative_prompt = "x y";
  EXPECT_EQ(reject_meshy_options_for_tripo(pose).error().full(), "Meshy controls cannot be used with Tripo3D");
  ThreeDModelOptions negative;
  negative.negative_prompt = "x y";
  EXPECT_EQ(reject_meshy_options_for_tripo(negative).error().full(),
            "Meshy-only options cannot be used with Tripo3D models");
}

}  // namespace
}  // namespace tandrel::generation
