/*
 * Holds the validation and arithmetic shared by the code that fills a model scene and the code
 * that writes it. The scene check returns the first broken reference or length it finds, testing
 * each index before using it as one. The matrix functions compute determinants and cofactors in
 * double and narrow to float only when storing a result. Nothing here keeps state between calls.
 */
#include "native_model/scene.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace tandrel::native_model {

std::string_view texture_slot_key(TextureSlot slot) {
  switch (slot) {
    case TextureSlot::map_Kd:
      return "map_Kd";
    case TextureSlot::map_Pr:
      return "map_Pr";
    case TextureSlot::map_Pm:
      return "map_Pm";
    case TextureSlot::norm:
      return "norm";
    case TextureSlot::map_AO:
      return "map_AO";
    case TextureSlot::map_Ke:
      return "map_Ke";
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets compilers
  // warn when a new slot is not handled.
  return "map_Kd";
}

std::string_view animated_property_name(AnimatedProperty property) {
  switch (property) {
    case AnimatedProperty::translation:
      return "Lcl Translation";
    case AnimatedProperty::rotation:
      return "Lcl Rotation";
    case AnimatedProperty::scaling:
      return "Lcl Scaling";
    case AnimatedProperty::deform_percent:
      return "DeformPercent";
  }
  return "Lcl Translation";
}

// The result points into `textures`, so it is valid only until that vector changes. Null means the
// slot has no texture.
const SceneTexture* SceneMaterial::texture(TextureSlot slot) const {
  for (const auto& t : textures) {
    if (t.slot == slot) return &t;
  }
  return nullptr;
}

namespace {

Error scene_error(const std::string& what) { return Error("invalid model scene: " + what); }

}  // namespace

Status check_scene_for_writing(const ModelScene& scene) {
  const std::size_t node_count = scene.nodes.size();
  for (std::size_t i = 0; i < node_count; ++i) {
    const auto& parent = scene.nodes[i].parent;
    if (parent && *parent >= node_count) return scene_error("node " + std::to_string(i) + " has no valid parent");
  }
  for (std::size_t s = 0; s < scene.skins.size(); ++s) {
    for (std::uint32_t j : scene.skins[s].joints)
      if (j >= node_count) return scene_error("skin " + std::to_string(s) + " names a missing joint");
    // Extra matrices pass; only a list shorter than the joints is refused.
    if (scene.skins[s].inverse_bind_matrices.size() < scene.skins[s].joints.size())
      return Error("missing inverse bind");
  }
  // Largest morph target count among the meshes on each node. The mesh loop fills it and the
  // animation loop reads it, so the meshes must be checked first.
  std::vector<std::size_t> morphs_on_node(node_count, 0);
  for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
    const SceneMesh& mesh = scene.meshes[m];
    const std::string label = "mesh " + std::to_string(m);
    if (mesh.node >= node_count) return scene_error(label + " has no valid node");
    if (mesh.material >= scene.materials.size()) return scene_error(label + " has no valid material");
    const std::size_t n = mesh.positions.size();
    if ((!mesh.normals.empty() && mesh.normals.size() != n) || (!mesh.uv0.empty() && mesh.uv0.size() != n) ||
        (!mesh.colors.empty() && mesh.colors.size() != n))
      return scene_error(label + " has vertex attributes of different lengths");
    if (mesh.indices.size() % 3 != 0) return scene_error(label + " has an incomplete triangle");
    std::uint32_t max_index = 0;
    for (std::uint32_t i : mesh.indices) max_index = std::max(max_index, i);
    // The empty test matters for a mesh with no vertices and no triangles: max_index stays 0, and
    // 0 >= 0 would refuse it.
    if (!mesh.indices.empty() && max_index >= n) return scene_error(label + " has a triangle index out of range");
    if (mesh.skin) {
      if (*mesh.skin >= scene.skins.size()) return scene_error(label + " has no valid skin");
      const std::size_t joints = scene.skins[*mesh.skin].joints.size();
      if (mesh.joints.size() != n || mesh.weights.size() != n)
        return scene_error(label + " has skin attributes of the wrong length");
      // All four slots are checked whatever their weight, so an unused slot must still hold a
      // valid joint number.
      for (const Joints4& j : mesh.joints)
        for (std::uint16_t slot : j)
          if (slot >= joints) return scene_error(label + " has a joint slot out of range");
    }
    // A missing default weight counts as 0 and missing normal deltas as none.
    for (std::size_t t = 0; t < mesh.morph_positions.size(); ++t) {
      // The normals list may be shorter than the positions list, so `t` is tested against its size
      // before it is used there.
      if (mesh.morph_positions[t].size() != n ||
          (t < mesh.morph_normals.size() && !mesh.morph_normals[t].empty() && mesh.morph_normals[t].size() != n))
        return scene_error(label + " has a morph target of the wrong length");
    }
    morphs_on_node[mesh.node] = std::max(morphs_on_node[mesh.node], mesh.morph_positions.size());
  }
  for (const SceneAnimation& anim : scene.animations) {
    for (const AnimationChannel& ch : anim.channels) {
      if (ch.target >= node_count) return scene_error("animation channel has no valid target");
      // A deform channel must cover the mesh with the most targets on its node: with meshes of 2
      // and 5 targets it needs at least 5 components, and 10 keys of 5 components need exactly 50
      // values.
      const std::size_t needed =
          ch.property == AnimatedProperty::deform_percent ? morphs_on_node[ch.target] : std::size_t{3};
      if (ch.components < needed || ch.values.size() != ch.times.size() * static_cast<std::size_t>(ch.components))
        return scene_error("animation channel values do not match its targets");
    }
  }
  return {};
}

SceneMaterial default_material() { return SceneMaterial{}; }

float srgb_to_linear(float c) {
  // Negative input also takes this linear branch, so pow never gets a negative base. Above the
  // threshold the curve applies: 0.5 gives about 0.214.
  if (c <= 0.04045f) return c / 12.92f;
  return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float c) {
  // The two branches meet here at about 0.04045, the threshold of the reverse function. Values
  // above 1 are not clamped.
  if (c <= 0.0031308f) return 12.92f * c;
  // The scale and offset are applied in double precision so that 1 maps exactly to 1; in single
  // precision 1.055 - 0.055 rounds to 0.99999994.
  const double p = std::pow(static_cast<double>(c), static_cast<double>(0.41666666f));
  return static_cast<float>(1.055 * p - 0.055);
}

Vec3 linear_to_srgb3(const Vec3& rgb) {
  return {linear_to_srgb(rgb[0]), linear_to_srgb(rgb[1]), linear_to_srgb(rgb[2])};
}

// Builds only the rotation matrix entries that the angles need, named r<row><column>. For R =
// Rz·Ry·Rx, r20 is -sin Y, while r21 and r22 are cos Y times sin X and cos X.
Vec3 quat_to_euler_degrees(const Vec4& q) {
  const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  const float x = q[0] / len, y = q[1] / len, z = q[2] / len, w = q[3] / len;
  const float r00 = 1.0f - (2.0f * y * y + 2.0f * z * z);
  const float r10 = 2.0f * x * y + 2.0f * z * w;
  const float r20 = 2.0f * x * z - 2.0f * y * w;
  const float r01 = 2.0f * x * y - 2.0f * z * w;
  const float r11 = 1.0f - (2.0f * z * z + 2.0f * x * x);
  const float r21 = 2.0f * y * z + 2.0f * x * w;
  const float r22 = 1.0f - (2.0f * y * y + 2.0f * x * x);
  // This is |cos Y|, never negative, so Y comes out between -90 and 90 degrees.
  const float cy = std::sqrt(r21 * r21 + r22 * r22);
  float ax, ay, az;
  if (cy > 1.9073486e-6f) {
    ax = std::atan2(r21, r22);
    ay = std::atan2(-r20, cy);
    az = std::atan2(r10, r00);
  } else {
    // With Y near 90 or -90 degrees, X and Z turn about the same axis and the entries used above
    // are close to 0, so their atan2 would return noise. X is fixed at 0 and Z takes the whole
    // turn from r01 and r11. A quarter turn about Y has r20 = -1 and cy near 0, giving about (0,
    // 90, 0).
    ax = 0.0f;
    ay = std::atan2(-r20, cy);
    az = std::atan2(-r01, r11);
  }
  constexpr float kDegrees = 57.29578f;
  return {ax * kDegrees, ay * kDegrees, az * kDegrees};
}

Mat4 mat4_from_trs(const Vec3& t, const Vec4& q, const Vec3& s) {
  // The quaternion must already have length 1; any other length distorts the rotation columns.
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  // Rotation columns scaled by S, translation in column 3.
  Mat4 m{};
  m[0] = (1.0f - 2.0f * (y * y + z * z)) * s[0];
  m[1] = 2.0f * (x * y + z * w) * s[0];
  m[2] = 2.0f * (x * z - y * w) * s[0];
  m[4] = 2.0f * (x * y - z * w) * s[1];
  m[5] = (1.0f - 2.0f * (x * x + z * z)) * s[1];
  m[6] = 2.0f * (y * z + x * w) * s[1];
  m[8] = 2.0f * (x * z + y * w) * s[2];
  m[9] = 2.0f * (y * z - x * w) * s[2];
  m[10] = (1.0f - 2.0f * (x * x + y * y)) * s[2];
  m[12] = t[0];
  m[13] = t[1];
  m[14] = t[2];
  m[15] = 1.0f;
  return m;
}

namespace {

// Widens to double, so the products in the cofactor code are formed in double precision.
double at(const Mat4& m, int r, int c) { return m[c * 4 + r]; }

// Determinant of the 3x3 minor that leaves out row `skip_r` and column `skip_c`.
double minor3(const Mat4& m, int skip_r, int skip_c) {
  // The kept indices stay in ascending order, which the cofactor signs of the callers depend on.
  // Skipping row 1 leaves rows 0, 2 and 3.
  int rows[3], cols[3];
  for (int i = 0, n = 0; i < 4; ++i)
    if (i != skip_r) rows[n++] = i;
  for (int i = 0, n = 0; i < 4; ++i)
    if (i != skip_c) cols[n++] = i;
  auto e = [&](int r, int c) { return at(m, rows[r], cols[c]); };
  return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
         e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
}

}  // namespace

// Expands along row 0 with alternating signs, one 3x3 minor per column.
double mat4_determinant(const Mat4& m) {
  double det = 0.0;
  for (int c = 0; c < 4; ++c) {
    const double sign = (c % 2 == 0) ? 1.0 : -1.0;
    det += sign * at(m, 0, c) * minor3(m, 0, c);
  }
  return det;
}

double mat3_determinant(const Mat4& m) { return minor3(m, 3, 3); }

bool mat4_is_finite(const Mat4& m) {
  for (float v : m) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

std::optional<Mat4> mat4_inverse(const Mat4& m) {
  const double det = mat4_determinant(m);
  if (det == 0.0 || !std::isfinite(det)) return std::nullopt;
  Mat4 out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      // inverse(r, c) = cofactor(c, r) / det
      const double sign = ((r + c) % 2 == 0) ? 1.0 : -1.0;
      out[c * 4 + r] = static_cast<float>(sign * minor3(m, c, r) / det);
    }
  }
  // A tiny but nonzero determinant passes the test above, yet the quotients can exceed the float
  // range; that is caught here.
  if (!mat4_is_finite(out)) return std::nullopt;
  return out;
}

// A scale of (2, 1, 1) has determinant 2 and gives the diagonal 0.5, 1, 1, which keeps normals
// perpendicular to the stretched surface. Results are generally not of unit length, so they need
// normalize() after the transform.
Mat4 normal_matrix(const Mat4& m) {
  const double det = mat3_determinant(m);
  Mat4 out{};
  if (det == 0.0 || !std::isfinite(det)) {
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 3; ++r) out[c * 4 + r] = m[c * 4 + r];
    out[15] = 1.0f;
    return out;
  }
  auto e = [&](int r, int c) { return at(m, r, c); };
  // Inverse-transpose of A equals cofactor(A) / det(A).
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Cyclic indices carry the cofactor sign themselves. For r = 0, c = 1 the columns are 2 and
      // 0, which swaps the two products and gives the minus sign.
      const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
      const double cof = e(r1, c1) * e(r2, c2) - e(r1, c2) * e(r2, c1);
      out[c * 4 + r] = static_cast<float>(cof / det);
    }
  }
  out[15] = 1.0f;
  return out;
}

// Treats the point as having w = 1 and ignores the bottom row, so there is no perspective divide.
Vec3 transform_point(const Mat4& m, const Vec3& p) {
  return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
          m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

// Leaves out column 3, so translation does not affect directions.
Vec3 transform_direction(const Mat4& m, const Vec3& d) {
  return {m[0] * d[0] + m[4] * d[1] + m[8] * d[2], m[1] * d[0] + m[5] * d[1] + m[9] * d[2],
          m[2] * d[0] + m[6] * d[1] + m[10] * d[2]};
}

Vec3 normalize(const Vec3& d) {
  const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // Besides zero, a vector whose length is infinite or NaN is returned unchanged, so callers
  // cannot count on unit length.
  if (len == 0.0f || !std::isfinite(len)) return d;
  return {d[0] / len, d[1] / len, d[2] / len};
}

}  // namespace tandrel::native_model
