/*
 * Checks the maths and small lookups that the scene types offer to the model writers: colour
 * transfer, quaternion to Euler conversion, matrices, default material, names and animation keys.
 * Expected values are mostly worked out by hand. Where several answers are valid, as with
 * rotations, the test checks what the result does instead of its exact numbers.
 */
#include "native_model/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tandrel::native_model {
namespace {

// Each input goes through both directions separately, so the two result columns are not inverses
// of each other within a row.
TEST(SceneColour, TransferFunctionsTable) {
  struct Case {
    float in;
    float to_linear;
    float to_srgb;
  };
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f},
      {1.0f, 1.0f, 1.0f},
      // Both segment boundaries take the linear branch.
      {0.04045f, 0.0031308f, 0.22220546f},
      {0.0031308f, 0.000242322f, 0.04045f},
      {0.5f, 0.21404114f, 0.7353569f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(srgb_to_linear(c.in), c.to_linear, 1e-6f) << c.in;
    EXPECT_NEAR(linear_to_srgb(c.in), c.to_srgb, 1e-6f) << c.in;
  }
  // The two branches nearly meet at the boundary, and the table's tolerance cannot tell them
  // apart. Exact equality with the linear formula can.
  EXPECT_EQ(srgb_to_linear(0.04045f), 0.04045f / 12.92f);
  // One has to map to exactly one, otherwise white would not be written as a plain 1 in text
  // output.
  EXPECT_EQ(srgb_to_linear(1.0f), 1.0f);
  EXPECT_EQ(linear_to_srgb(1.0f), 1.0f);
  EXPECT_EQ(linear_to_srgb(0.0031308f), 12.92f * 0.0031308f);
  // Round trip stays close over the range.
  for (int i = 0; i <= 100; ++i) {
    const float v = static_cast<float>(i) / 100.0f;
    EXPECT_NEAR(linear_to_srgb(srgb_to_linear(v)), v, 2e-6f);
  }
}

TEST(SceneRotation, QuatToEulerTable) {
  struct Case {
    Vec4 q;
    Vec3 expected;
  };
  // Half the square root of 2 is both the sine and the cosine of 45 degrees, the half angle of a
  // 90 degree turn.
  const float h = 0.7071068f;
  const Case cases[] = {
      {{0, 0, 0, 1}, {0, 0, 0}},
      {{h, 0, 0, h}, {90, 0, 0}},
      {{0, 0, h, h}, {0, 0, 90}},
      // 90 degrees about Y is gimbal lock: x stays 0.
      {{0, h, 0, h}, {0, 90, 0}},
      // Unnormalised input gives the angles of its normalised form.
      {{0, 0, 2 * h, 2 * h}, {0, 0, 90}},
      {{0, 0, 0, -3}, {0, 0, 0}},
      {{1, 0, 0, 0}, {180, 0, 0}},
  };
  for (const auto& c : cases) {
    const Vec3 e = quat_to_euler_degrees(c.q);
    for (int i = 0; i < 3; ++i) {
      // Plus and minus 180 degrees are the same turn, so either sign is accepted.
      EXPECT_NEAR(std::fabs(e[i]) == 180.0f ? 180.0f : e[i], c.expected[i], 2e-2f)
          << c.q[0] << "," << c.q[1] << "," << c.q[2] << "," << c.q[3] << " axis " << i;
    }
  }
  const Vec3 gimbal = quat_to_euler_degrees({0, h, 0, h});
  // At 90 degrees about Y only a combination of x and z is determined. The convention is to put it
  // all into z, which leaves x at exactly zero.
  EXPECT_EQ(gimbal[0], 0.0f);
}

TEST(SceneRotation, EulerRebuildsRotationMatrix) {
  // Rz·Ry·Rx of the returned angles must give back the quaternion's rotation.
  const Vec4 q = {0.1f, 0.2f, 0.3f, 0.9f};
  const Vec3 e = quat_to_euler_degrees(q);
  const float k = 3.14159265f / 180.0f;
  // quat_to_euler_degrees takes the quaternion at any length, but the matrix used for comparison
  // is built from a unit one. The squared length here is 0.95.
  const float len = std::sqrt(0.01f + 0.04f + 0.09f + 0.81f);
  const Mat4 from_q = mat4_from_trs({0, 0, 0}, {q[0] / len, q[1] / len, q[2] / len, q[3] / len}, {1, 1, 1});
  // Builds a turn about one axis from its half angle: the sine goes to that axis, the cosine to w.
  auto axis = [](int a, float rad) {
    const float s = std::sin(rad / 2), c = std::cos(rad / 2);
    Vec4 r = {0, 0, 0, c};
    r[a] = s;
    return mat4_from_trs({0, 0, 0}, r, {1, 1, 1});
  };
  // The X rotation acts first and Z last. Any other order gives a different matrix as soon as two
  // angles are non-zero.
  const Mat4 rebuilt = mat4_multiply(axis(2, e[2] * k), mat4_multiply(axis(1, e[1] * k), axis(0, e[0] * k)));
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(rebuilt[i], from_q[i], 1e-5f) << i;
}

TEST(SceneMaterial, DefaultMaterial) {
  const SceneMaterial m = default_material();
  EXPECT_TRUE(m.textures.empty());
  EXPECT_EQ(m.base_color, (Vec4{1, 1, 1, 1}));
  EXPECT_EQ(m.roughness, 1.0f);
  EXPECT_EQ(m.metallic, 0.0f);
  EXPECT_EQ(m.emissive, (Vec3{0, 0, 0}));
  // A slot without a texture is reported as a null pointer, so callers have to test for it.
  EXPECT_EQ(m.texture(TextureSlot::map_Kd), nullptr);
}

TEST(SceneNames, SlotKeysAndPropertyNames) {
  // The order must match kTextureSlots. The loop runs to kTextureSlotCount, so a new slot also
  // needs its key here, at the same index.
  const char* keys[] = {"map_Kd", "map_Pr", "map_Pm", "norm", "map_AO", "map_Ke"};
  for (std::size_t i = 0; i < kTextureSlotCount; ++i) EXPECT_EQ(texture_slot_key(kTextureSlots[i]), keys[i]);
  EXPECT_EQ(animated_property_name(AnimatedProperty::translation), "Lcl Translation");
  EXPECT_EQ(animated_property_name(AnimatedProperty::rotation), "Lcl Rotation");
  EXPECT_EQ(animated_property_name(AnimatedProperty::scaling), "Lcl Scaling");
  EXPECT_EQ(animated_property_name(AnimatedProperty::deform_percent), "DeformPercent");
}

TEST(SceneMatrix, ComposeInvertAndNormals) {
  const Mat4 m = mat4_from_trs({1, 2, 3}, {0, 0, 0.7071068f, 0.7071068f}, {2, 3, 4});
  // Rotation of 90 degrees about Z: x axis goes to y.
  const Vec3 p = transform_point(m, {1, 0, 0});
  // The point is scaled to (2, 0, 0), turned to (0, 2, 0) and then moved to (1, 4, 3). Another
  // order of the three steps would give a different result.
  EXPECT_NEAR(p[0], 1.0f, 1e-5f);
  EXPECT_NEAR(p[1], 4.0f, 1e-5f);
  EXPECT_NEAR(p[2], 3.0f, 1e-5f);
  // Rotation and translation do not change the determinant, so it is the product of the scales: 2
  // * 3 * 4 = 24.
  EXPECT_NEAR(mat4_determinant(m), 24.0, 1e-4);
  EXPECT_NEAR(mat3_determinant(m), 24.0, 1e-4);

  const auto inv = mat4_inverse(m);
  ASSERT_TRUE(inv.has_value());
  const Mat4 id = mat4_multiply(m, *inv);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(id[i], kIdentityMatrix[i], 1e-5f) << i;

  // A normal stays perpendicular to a transformed tangent under non-uniform scale.
  const Mat4 s = mat4_from_trs({0, 0, 0}, {0, 0, 0, 1}, {1, 5, 1});
  const Vec3 tangent = transform_direction(s, {1, -1, 0});
  const Vec3 normal = transform_direction(normal_matrix(s), {1, 1, 0});
  // The tangent becomes (1, -5, 0) and the normal points along (1, 0.2, 0), so their dot product
  // is zero. Scaling the normal like the tangent would give 1 - 25 = -24.
  EXPECT_NEAR(tangent[0] * normal[0] + tangent[1] * normal[1] + tangent[2] * normal[2], 0.0f, 1e-6f);
  // A zero vector stays zero instead of turning into NaN through a division by its length.
  EXPECT_EQ(normalize({0, 0, 0}), (Vec3{0, 0, 0}));

  Mat4 singular = kIdentityMatrix;
  // Clearing the x scale makes the determinant zero. Such a matrix has no inverse but is still
  // finite, so the two checks are independent.
  singular[0] = 0.0f;
  EXPECT_FALSE(mat4_inverse(singular).has_value());
  EXPECT_TRUE(mat4_is_finite(singular));
  singular[5] = NAN;
  EXPECT_FALSE(mat4_is_finite(singular));
}

TEST(SceneChannel, FlatKeyValues) {
  AnimationChannel ch;
  ch.components = 2;
  ch.property = AnimatedProperty::deform_percent;
  ch.times = {0.0f, 1.0f};
  ch.values = {30, 0, 10, 20};
  ASSERT_EQ(ch.key_count(), 2u);
  // Keys lie one after another with all their components together, so key 1 starts at index 1 * 2
  // and reads 10 and 20.
  EXPECT_EQ(ch.key_values(1)[0], 10.0f);
  EXPECT_EQ(ch.key_values(1)[1], 20.0f);
}

}  // namespace
}  // namespace tandrel::native_model
