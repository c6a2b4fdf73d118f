/*
 * Turns the animations of a parsed glTF document into per-property curves. Each channel has its
 * times, value format and value count checked, is given a list of sample times, is evaluated at
 * each of them and is then appended to its animation; the first failure ends the whole read with
 * an error. The checks come first because the evaluation indexes the value array without testing
 * bounds. Rotations and cubic splines get extra samples on a 60 Hz grid, while other channels keep
 * their own keys. One running key count spans the document, so its limit applies to all animations
 * together.
 */
#include "native_model/glb_animation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace tandrel::native_model {

namespace {

// Above this dot product two quaternions are blended linearly. sin(theta) is close to zero there,
// and rounding can push the dot just above 1, where acos returns NaN.
constexpr float kSlerpLinearThreshold = 0.9999998807907104f;  // 1 − 2⁻²³

// Float is accepted for every path, normalized integers only for rotation and weights, and
// unsigned int for neither. Weights are SCALAR because the values of all morph targets lie one
// after another, so the type does not tell how many belong to a key.
bool format_allowed(const GltfAccessor& a, GltfPath path) {
  switch (path) {
    case GltfPath::translation:
    case GltfPath::scale:
      return a.type == "VEC3" && a.component == kGltfFloat;
    case GltfPath::rotation:
      return a.type == "VEC4" && (a.component == kGltfFloat || (a.normalized && a.component != kGltfUnsignedInt));
    case GltfPath::weights:
      return a.type == "SCALAR" && (a.component == kGltfFloat || (a.normalized && a.component != kGltfUnsignedInt));
  }
  return false;
}

AnimatedProperty property_of(GltfPath path) {
  switch (path) {
    case GltfPath::translation:
      return AnimatedProperty::translation;
    case GltfPath::rotation:
      return AnimatedProperty::rotation;
    case GltfPath::scale:
      return AnimatedProperty::scaling;
    case GltfPath::weights:
      return AnimatedProperty::deform_percent;
  }
  return AnimatedProperty::translation;
}

// Brings `angle` within 180 degrees of `previous` by whole turns. Computed, not looped, so a
// channel that keeps turning stays linear in its key count.
float unwrap_angle(float angle, float previous) {
  // With previous 170 and angle -170, d is -340, ceil((-180 + 340) / 360) is 1 and the result is
  // 190, which is 20 degrees past the previous key. A difference of exactly 180 is left alone.
  float d = angle - previous;
  if (d > 180.0f) {
    angle -= 360.0f * std::ceil((d - 180.0f) / 360.0f);
  } else if (d < -180.0f) {
    angle += 360.0f * std::ceil((-180.0f - d) / 360.0f);
  }
  // Rounding of large values can leave one turn to go.
  for (int guard = 0; guard < 4 && angle - previous > 180.0f; ++guard) angle -= 360.0f;
  for (int guard = 0; guard < 4 && angle - previous < -180.0f; ++guard) angle += 360.0f;
  return angle;
}

// Holds references to the vectors of the current channel, so it must not outlive them.
struct Sampler {
  const std::vector<float>& times;
  const std::vector<float>& out;
  std::size_t components;
  GltfInterpolation interpolation;

  // A cubic-spline key stores three groups: in-tangent (part 0), value (part 1) and out-tangent
  // (part 2). Key 2, part 1 with three components starts at (1 + 2 * 3) * 3 = 21. The other modes
  // store one group, so their part must be 0.
  float value(std::size_t key, std::size_t part, std::size_t c) const {
    std::size_t k = interpolation == GltfInterpolation::cubic_spline ? 3 : 1;
    return out[(part + key * k) * components + c];
  }
};

}  // namespace

Result<std::vector<SceneAnimation>> read_glb_animations(const GltfDocument& doc, GltfBufferData buffers,
                                                        const std::vector<SceneMesh>& meshes) {
  std::vector<SceneAnimation> animations;
  animations.reserve(doc.animations.size());
  std::uint64_t total_keys = 0;
  // The first scene mesh of each node, for weights channels.
  std::unordered_map<std::uint32_t, std::size_t> first_mesh;
  // emplace keeps an entry that already exists, so a later mesh on the same node does not replace
  // the first.
  for (std::size_t i = 0; i < meshes.size(); ++i) first_mesh.emplace(meshes[i].node, i);
  for (const GltfAnimation& anim : doc.animations) {
    SceneAnimation scene_anim;
    scene_anim.name = anim.name.value_or("Animation");
    for (const GltfChannel& ch : anim.channels) {
      // A channel without a target node animates nothing (glTF leaves such channels to
      // extensions).
      if (!ch.node) continue;
      const GltfSampler& gs = anim.samplers[ch.sampler];
      const GltfAccessor& input = doc.accessors[gs.input];
      std::optional<std::vector<float>> times;
      if (input.type == "SCALAR" && input.component == kGltfFloat) times = read_accessor_floats(doc, buffers, gs.input);
      if (!times) return Error("animation missing times");
      if (times->empty()) return Error("invalid animation times");
      // Times must rise strictly: the binary search and the merge below need sorted keys, and
      // equal neighbours would leave a segment of zero length.
      for (std::size_t i = 0; i < times->size(); ++i) {
        float t = (*times)[i];
        if (!std::isfinite(t) || t < 0.0f || (i > 0 && !(t > (*times)[i - 1]))) {
          return Error("invalid animation times");
        }
      }

      std::size_t components = ch.path == GltfPath::rotation ? 4 : 3;
      std::optional<std::vector<float>> out;
      if (format_allowed(doc.accessors[gs.output], ch.path)) out = read_accessor_floats(doc, buffers, gs.output);
      if (!out) return Error("animation missing values");
      if (ch.path == GltfPath::weights) {
        auto mesh = first_mesh.find(static_cast<std::uint32_t>(*ch.node));
        if (mesh == first_mesh.end()) return Error("morph animation missing mesh");
        // The morph target count replaces the default of 3. Two targets and five linear keys need
        // 10 values; a cubic spline needs 30.
        components = meshes[mesh->second].morph_target_count();
        if (components == 0) return Error("invalid animation values");
      }
      for (float v : *out) {
        if (!std::isfinite(v)) return Error("invalid animation values");
      }
      std::size_t k = gs.interpolation == GltfInterpolation::cubic_spline ? 3 : 1;
      // This exact match is what keeps every index computed by Sampler::value inside the output
      // array.
      if (out->size() != components * times->size() * k) return Error("animation value count mismatch");
      if (ch.path == GltfPath::rotation) {
        // A zero quaternion has no rotation to convert; Euler angles of it would be NaN.
        for (std::size_t key = 0; key < times->size(); ++key) {
          // For a cubic spline only the middle group is tested, since a zero tangent is
          // legitimate.
          const float* q = out->data() + (key * k + (k == 3 ? 1 : 0)) * 4;
          if (q[0] == 0.0f && q[1] == 0.0f && q[2] == 0.0f && q[3] == 0.0f) {
            return Error("invalid animation values");
          }
        }
      }

      const std::vector<float>& keys = *times;
      // A straight line between Euler angles does not follow the quaternion path, and a spline is
      // not linear at all, so both need dense samples. Other channels can keep their keys
      // unchanged.
      bool resample = ch.path == GltfPath::rotation || gs.interpolation == GltfInterpolation::cubic_spline;
      std::vector<float> samples;
      if (resample) {
        float first = keys.front();
        float last = keys.back();
        float span = last - first;
        if (span > ConverterLimits::animation_span_seconds) {
          return Error(std::string(ConverterLimits::animation_span_message));
        }
        // Keys from 0 to 0.51 s give ceil(30.6) = 31 steps, and the last grid point, 0.5167, is
        // clamped to 0.51. The next statement saturates because casting an out-of-range float to
        // an integer is undefined.
        float n = std::ceil(span * 60.0f);
        std::uint64_t steps =
            n >= 1.8446744073709552e19f ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(n);
        std::vector<float> grid;
        grid.reserve(steps + 1);
        for (std::uint64_t s = 0; s <= steps; ++s) {
          grid.push_back(std::min(first + static_cast<float>(s) / 60.0f, last));
        }
        samples.resize(keys.size() + grid.size());
        // The original keys stay among the samples, so their exact values survive between grid
        // points. Both inputs are sorted, which puts equal times side by side for unique to drop.
        std::merge(keys.begin(), keys.end(), grid.begin(), grid.end(), samples.begin());
        samples.erase(std::unique(samples.begin(), samples.end()), samples.end());
      } else {
        samples = keys;
      }
      total_keys += samples.size();
      if (total_keys > ConverterLimits::resampled_keys) {
        return Error(std::string(ConverterLimits::resampled_keys_message));
      }

      Sampler sampler{keys, *out, components, gs.interpolation};
      AnimationChannel channel;
      channel.property = property_of(ch.path);
      channel.target = static_cast<std::uint32_t>(*ch.node);
      channel.step = gs.interpolation == GltfInterpolation::step;
      std::size_t stored = ch.path == GltfPath::rotation ? 3 : components;
      channel.components = static_cast<std::uint32_t>(stored);
      channel.times = samples;
      channel.values.resize(samples.size() * stored);
      std::vector<float> v(components);
      const std::size_t last_key = keys.size() - 1;
      for (std::size_t si = 0; si < samples.size(); ++si) {
        float t = samples[si];
        // Finds the last key at or before t. With keys 0, 1, 2 and t = 1, p is 2, so i0 = 1, i1 =
        // 2 and u = 0: a step channel switches exactly on the key. At t = 2 both indices are 2, dt
        // is 0 and u stays 0.
        std::size_t p = static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), t) - keys.begin());
        std::size_t i0 = std::min(p == 0 ? 0 : p - 1, last_key);
        std::size_t i1 = std::min(i0 + 1, last_key);
        float dt = keys[i1] - keys[i0];
        float u = dt > 0.0f ? (t - keys[i0]) / dt : 0.0f;
        for (std::size_t c = 0; c < components; ++c) {
          switch (gs.interpolation) {
            case GltfInterpolation::cubic_spline: {
              float u2 = u * u;
              float u3 = u2 * u;
              float h00 = 2 * u3 - 3 * u2 + 1;
              // glTF tangents are per second, so they are scaled by the segment length. The
              // segment uses the out-tangent of its first key and the in-tangent of its second.
              float h10 = (u3 - 2 * u2 + u) * dt;
              float h01 = 3 * u2 - 2 * u3;
              float h11 = (u3 - u2) * dt;
              v[c] = h00 * sampler.value(i0, 1, c) + h10 * sampler.value(i0, 2, c) + h01 * sampler.value(i1, 1, c) +
                     h11 * sampler.value(i1, 0, c);
              break;
            }
            case GltfInterpolation::step:
              v[c] = sampler.value(i0, 0, c);
              break;
            case GltfInterpolation::linear:
              v[c] = sampler.value(i0, 0, c) * (1 - u) + sampler.value(i1, 0, c) * u;
              break;
          }
        }
        float* dst = channel.values.data() + si * stored;
        if (ch.path == GltfPath::rotation) {
          Vec4 q;
          // Linear rotations ignore v and interpolate from the two keys along the arc.
          if (gs.interpolation == GltfInterpolation::linear) {
            Vec4 q0, q1;
            for (std::size_t c = 0; c < 4; ++c) {
              q0[c] = sampler.value(i0, 0, c);
              q1[c] = sampler.value(i1, 0, c);
            }
            float d = q0[0] * q1[0] + q0[1] * q1[1] + q0[2] * q1[2] + q0[3] * q1[3];
            // q and -q are the same rotation, so flipping one end takes the shorter arc.
            if (d < 0) {
              for (auto& x : q1) x = -x;
              d = -d;
            }
            if (d > kSlerpLinearThreshold) {
              for (std::size_t c = 0; c < 4; ++c) q[c] = q0[c] * (1 - u) + q1[c] * u;
              float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
              for (auto& x : q) x /= len;
            } else {
              float theta = std::acos(d);
              float s = std::sin(theta);
              float a = std::sin((1 - u) * theta) / s;
              float b = std::sin(u * theta) / s;
              for (std::size_t c = 0; c < 4; ++c) q[c] = q0[c] * a + q1[c] * b;
            }
          } else {
            // A spline can pass through zero length; the division then gives NaN, which the finite
            // check below turns into an error.
            float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
            for (std::size_t c = 0; c < 4; ++c) q[c] = v[c] / len;
          }
          float len2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
          if (!std::isfinite(len2) || len2 == 0.0f) return Error("invalid animation values");
          Vec3 e = quat_to_euler_degrees(q);
          // Rotations store three values per sample, so dst - 3 is the previous, already unwrapped
          // sample. Whole turns therefore add up along the channel.
          const float* prev = si == 0 ? nullptr : dst - 3;
          for (std::size_t c = 0; c < 3; ++c) dst[c] = prev ? unwrap_angle(e[c], prev[c]) : e[c];
        } else if (ch.path == GltfPath::weights) {
          for (std::size_t c = 0; c < components; ++c) dst[c] = v[c] * 100.0f;
        } else {
          for (std::size_t c = 0; c < components; ++c) dst[c] = v[c];
        }
      }
      scene_anim.channels.push_back(std::move(channel));
    }
    animations.push_back(std::move(scene_anim));
  }
  return animations;
}

}  // namespace tandrel::native_model
