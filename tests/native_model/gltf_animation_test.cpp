/*
 * Checks how glTF animation channels come out of the GLB reader: a test builds a container in
 * memory, reads it through read_glb_scene_bytes and compares the resulting keys or the full error
 * text. AnimFixture supplies the geometry and appends channels to one animation; its JSON may
 * still be edited until read() serializes it. Rotations are expected as Euler degrees on a grid of
 * 60 keys per second, and cubic splines are sampled on the same grid. Linear translations and
 * stepped scales keep the keys they were given.
 */
#include "native_model/glb_animation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "native_model/glb.hpp"
#include "native_model/gltf_builder.hpp"

namespace tandrel::native_model {
namespace {

using gltf_fixture::GlbBuilder;
using nlohmann::json;

// Folds success and failure into one string, so a table of cases can list "<ok>" beside error
// texts and use a single comparison.
std::string error_of(const auto& r) { return r.ok() ? std::string("<ok>") : r.error().full(); }

// One triangle node (optionally with morph targets) and one animation channel on it.
struct AnimFixture {
  GlbBuilder b;
  // The morph targets are empty objects without displacement data; their number sets how many
  // weights a key of a "weights" channel must hold.
  AnimFixture(std::size_t morph_targets = 0) {
    b.add_triangle_node();
    auto& prim = b.doc["meshes"][0]["primitives"][0];
    for (std::size_t t = 0; t < morph_targets; ++t) prim["targets"].push_back(json::object());
  }
  // With a null type the accessor type follows from the path. The output count comes from the
  // number of values, not from the times, so a test can make the two disagree on purpose. Weights
  // are flat scalars: 2 times with 2 targets need 4 values.
  void channel(const std::vector<float>& times, const std::vector<float>& values, const char* path,
               const char* interpolation = "LINEAR", const char* type = nullptr, std::size_t node = 0) {
    std::size_t in = b.add_floats(times, "SCALAR", 1);
    const char* t = type                              ? type
                    : std::string(path) == "rotation" ? "VEC4"
                    : std::string(path) == "weights"  ? "SCALAR"
                                                      : "VEC3";
    std::size_t comps = std::string(t) == "VEC4" ? 4 : std::string(t) == "VEC3" ? 3 : 1;
    std::size_t out = b.add_floats(values, t, comps);
    // The animation is created on the first call only, so further calls add channels to the same
    // one, in call order.
    if (!b.doc.contains("animations"))
      b.doc["animations"] = json::array({{{"channels", json::array()}, {"samplers", json::array()}}});
    auto& anim = b.doc["animations"][0];
    anim["samplers"].push_back({{"input", in}, {"output", out}, {"interpolation", interpolation}});
    // The sampler must already be appended, because the channel refers to it as the last index.
    anim["channels"].push_back(
        {{"sampler", anim["samplers"].size() - 1}, {"target", {{"node", node}, {"path", path}}}});
  }
  Result<ModelScene> read() {
    return read_glb_scene_bytes(b.build(), std::filesystem::temp_directory_path(), json::object());
  }
};

// The reference points into the scene held by the result, so that result must outlive it and must
// have been checked with ok() first.
const AnimationChannel& only_channel(const Result<ModelScene>& scene) { return scene->animations.at(0).channels.at(0); }

TEST(GlbAnimation, LinearRotationIsResampledAt60PerSecond) {
  AnimFixture f;
  f.channel({0, 1}, {0, 0, 0, 1, 0, 0.7071068f, 0, 0.7071068f}, "rotation");
  auto scene = f.read();
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  const AnimationChannel& ch = only_channel(scene);
  EXPECT_EQ(scene->animations[0].name, "Animation");
  EXPECT_EQ(ch.property, AnimatedProperty::rotation);
  // Four quaternion components go in and three Euler angles come out.
  EXPECT_EQ(ch.components, 3u);
  EXPECT_FALSE(ch.step);
  // One second at 60 per second is 60 intervals, hence 61 keys with both ends included.
  ASSERT_EQ(ch.key_count(), 61u);
  EXPECT_FLOAT_EQ(ch.times[1], 1.0f / 60.0f);
  EXPECT_EQ(ch.times.back(), 1.0f);
  // The expected ends go through the same converter, so these comparisons do not depend on its
  // axis order.
  Vec3 first = quat_to_euler_degrees({0, 0, 0, 1});
  Vec3 last = quat_to_euler_degrees({0, 0.7071068f, 0, 0.7071068f});
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(ch.key_values(0)[c], first[c]);
    EXPECT_NEAR(ch.key_values(60)[c], last[c], 1e-3f);
  }
  EXPECT_NEAR(ch.key_values(30)[1], 45.0f, 1e-3f);  // slerp halfway
}

TEST(GlbAnimation, NonResampledChannelsKeepTheirKeys) {
  AnimFixture f;
  // Sampled at 60 per second, this span would take 432001 keys. The one-hour limit tested on
  // rotations below does not apply to this linear translation.
  f.channel({0, 0.5f, 7200}, {0, 0, 0, 1, 2, 3, 4, 5, 6}, "translation");
  f.channel({0, 2}, {1, 1, 1, 2, 2, 2}, "scale", "STEP");
  auto scene = f.read();
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  const auto& translation = scene->animations[0].channels[0];
  EXPECT_EQ(translation.times, (std::vector<float>{0, 0.5f, 7200}));  // two hours, linear: kept
  EXPECT_EQ(translation.values, (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(translation.step);
  const auto& scale = scene->animations[0].channels[1];
  EXPECT_EQ(scale.property, AnimatedProperty::scaling);
  EXPECT_EQ(scale.times, (std::vector<float>{0, 2}));
  EXPECT_EQ(scale.values, (std::vector<float>{1, 1, 1, 2, 2, 2}));
  EXPECT_TRUE(scale.step);
}

TEST(GlbAnimation, StepRotationHoldsEachKey) {
  AnimFixture f;
  f.channel({0, 0.5f}, {0, 0, 0, 1, 0, 0, 0.7071068f, 0.7071068f}, "rotation", "STEP");
  auto scene = f.read();
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  const AnimationChannel& ch = only_channel(scene);
  // Half a second gives 30 intervals and 31 keys. The channel is resampled and still flagged as
  // stepped.
  ASSERT_EQ(ch.key_count(), 31u);
  EXPECT_TRUE(ch.step);
  // Keys 0 to 29 lie before 0.5 s and hold the first rotation; key 30 falls exactly on the second
  // one, 90 degrees about Z.
  for (std::size_t k = 0; k < 30; ++k) EXPECT_EQ(ch.key_values(k)[2], 0.0f) << k;
  EXPECT_NEAR(ch.key_values(30)[2], 90.0f, 1e-3f);
}

// A cubic key stores in-tangent, value and out-tangent, so two translation keys take six vectors,
// or 18 floats.
TEST(GlbAnimation, CubicSplinePassesThroughKeysWithTangents) {
  AnimFixture f;
  // Keys at 0 and 1: value 0 then 10 on X, out-tangent 30 at the first key, in-tangent 0 at the last.
  f.channel({0, 1},
            {0, 0, 0, /*value*/ 0, 0, 0, /*out*/ 30, 0, 0,
             /*in*/ 0, 0, 0, /*value*/ 10, 0, 0, /*out*/ 0, 0, 0},
            "translation", "CUBICSPLINE");
  auto scene = f.read();
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  const AnimationChannel& ch = only_channel(scene);
  ASSERT_EQ(ch.key_count(), 61u);
  EXPECT_FALSE(ch.step);
  EXPECT_EQ(ch.key_values(0)[0], 0.0f);
  EXPECT_FLOAT_EQ(ch.key_values(60)[0], 10.0f);
  // Hermite at u = 0.5: h00·0 + h10·30 + h01·10 + h11·0 = 0.125·30 + 0.5·10 = 8.75
  EXPECT_NEAR(ch.key_values(30)[0], 8.75f, 1e-4f);
}

TEST(GlbAnimation, RotationUnwrapsPastHalfTurns) {
  // Keys every 90 degrees about X for three full turns.
  std::vector<float> times, values;
  for (int k = 0; k <= 12; ++k) {
    float angle = static_cast<float>(k) * 3.14159265f / 2.0f;
    times.push_back(static_cast<float>(k) * 0.25f);
    // A quaternion holds half the angle, so after one full turn (k = 4) it is (0, 0, 0, -1), the
    // same orientation as the start with opposite sign. The angles must keep growing across that
    // point.
    values.insert(values.end(), {std::sin(angle / 2), 0, 0, std::cos(angle / 2)});
  }
  AnimFixture f;
  f.channel(times, values, "rotation");
  auto scene = f.read();
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  const AnimationChannel& ch = only_channel(scene);
  float previous = ch.key_values(0)[0];
  for (std::size_t k = 1; k < ch.key_count(); ++k) {
    float x = ch.key_values(k)[0];
    // The motion is 360 degrees per second, about 6 degrees per sample. A wrapped angle would show
    // up as a jump of nearly 360.
    EXPECT_LE(std::fabs(x - previous), 180.0f);
    previous = x;
  }
  // Twelve steps of 90 degrees add up to 1080; angles reduced to one turn would end near 0
  // instead.
  EXPECT_NEAR(ch.key_values(ch.key_count() - 1)[0], 1080.0f, 0.1f);
}

TEST(GlbAnimation, MorphWeightsBecomePercent) {
  AnimFixture f(2);
  // Weights are grouped by key: 0.25 and 0.5 belong to time 0, 1 and 0 to time 1.
  f.channel({0, 1}, {0.25f, 0.5f, 1, 0}, "weights");
  auto scene = f.read();
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  const AnimationChannel& ch = only_channel(scene);
  EXPECT_EQ(ch.property, AnimatedProperty::deform_percent);
  EXPECT_EQ(ch.components, 2u);
  EXPECT_EQ(ch.values, (std::vector<float>{25, 50, 100, 0}));
}

TEST(GlbAnimation, SpanLimitAndKeyTimes) {
  struct Case {
    std::vector<float> times;
    const char* path;
    std::string expected;
  };
  // The limit applies to the distance between first and last key, not to the end time: 0.5 to
  // 3600.5 spans exactly 3600 s and passes, while 0 to 3600.5 fails. Times must rise strictly and
  // may not be negative; -0.0 compares equal to zero and is accepted.
  const Case cases[] = {
      {{0, 3600}, "rotation", "<ok>"},
      {{0, 3600.5f}, "rotation", "animation exceeds one hour"},
      {{0.5f, 3600.5f}, "rotation", "<ok>"},
      {{0, 1, 1}, "translation", "invalid animation times"},
      {{-1, 0}, "translation", "invalid animation times"},
      {{NAN, 1}, "translation", "invalid animation times"},
      {{-0.0f, 1}, "translation", "<ok>"},
  };
  for (const auto& c : cases) {
    AnimFixture f;
    std::size_t comps = std::string(c.path) == "rotation" ? 4 : 3;
    std::vector<float> values;
    for (std::size_t k = 0; k < c.times.size(); ++k) {
      // For rotations this writes the identity quaternion, with 1 in the fourth component, since
      // an all-zero quaternion would be refused for its values. Translations have three components
      // and get zeros.
      for (std::size_t i = 0; i < comps; ++i) values.push_back(i == 3 ? 1.0f : 0.0f);
    }
    f.channel(c.times, values, c.path);
    EXPECT_EQ(error_of(f.read()), c.expected) << c.times.back();
  }
  AnimFixture hour;
  hour.channel({0, 3600}, {0, 0, 0, 1, 0, 0, 0, 1}, "rotation");
  auto scene = hour.read();
  ASSERT_TRUE(scene.ok());
  // 3600 s times 60, plus the closing key.
  EXPECT_EQ(only_channel(scene).key_count(), 216001u);
}

TEST(GlbAnimation, RefusalsInCheckOrder) {
  using Edit = std::function<void(AnimFixture&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  const Case cases[] = {
      {"empty input", [](AnimFixture& f) { f.channel({}, {}, "translation"); }, "invalid animation times"},
      {"unreadable input",
       [](AnimFixture& f) {
         f.channel({0, 1}, {0, 0, 0, 1, 1, 1}, "translation");
         // Offset 4096 lies far beyond the few dozen bytes of this fixture's binary chunk, so the
         // accessor cannot be read although its JSON is well formed.
         f.b.doc["accessors"][f.b.doc["animations"][0]["samplers"][0]["input"].get<std::size_t>()]["byteOffset"] = 4096;
       },
       "animation missing times"},
      {"unreadable output",
       [](AnimFixture& f) {
         f.channel({0, 1}, {0, 0, 0, 1, 1, 1}, "translation");
         f.b.doc["accessors"][f.b.doc["animations"][0]["samplers"][0]["output"].get<std::size_t>()]["byteOffset"] =
             4096;
       },
       "animation missing values"},
      {"weights without targets", [](AnimFixture& f) { f.channel({0}, {0.5f}, "weights"); },
       "invalid animation values"},
      {"weights outside the scene",
       [](AnimFixture& f) {
         // The node uses an existing mesh but is not listed in scene 0, so the message concerns
         // the scene's nodes rather than the mesh array.
         f.b.doc["nodes"].push_back({{"mesh", 0}});
         f.channel({0}, {0.5f}, "weights", "LINEAR", nullptr, 1);
       },
       "morph animation missing mesh"},
      {"nan value",
       [](AnimFixture& f) {
         f.channel({0, 1}, {0, 0, 0, NAN, 1, 1}, "translation");
       },
       "invalid animation values"},
      {"zero quaternion",
       [](AnimFixture& f) {
         // The first key is a valid identity; the second has length zero and cannot be normalized
         // to a rotation.
         f.channel({0, 1}, {0, 0, 0, 1, 0, 0, 0, 0}, "rotation");
       },
       "invalid animation values"},
      {"count mismatch",
       [](AnimFixture& f) {
         f.channel({0, 1}, {0, 0, 0}, "translation");
       },
       "animation value count mismatch"},
      {"cubic count",
       [](AnimFixture& f) {
         // Two vectors would suit a linear channel with two keys, but a cubic one needs six.
         f.channel({0, 1}, {0, 0, 0, 1, 1, 1}, "translation", "CUBICSPLINE");
       },
       "animation value count mismatch"},
  };
  for (const auto& c : cases) {
    AnimFixture f;
    c.edit(f);
    EXPECT_EQ(error_of(f.read()), c.message) << c.name;
  }

  // A translation channel on a node outside the chosen scene is kept.
  AnimFixture outside;
  outside.b.doc["nodes"].push_back({{"name", "loose"}});
  outside.channel({0, 1}, {0, 0, 0, 1, 1, 1}, "translation", "LINEAR", nullptr, 1);
  auto scene = outside.read();
  ASSERT_TRUE(scene.ok()) << error_of(scene);
  // Unlike the weights case above, a translation needs no mesh from the scene, so the channel
  // survives and names its node by index.
  EXPECT_EQ(only_channel(scene).target, 1u);
}

}  // namespace
}  // namespace tandrel::native_model
