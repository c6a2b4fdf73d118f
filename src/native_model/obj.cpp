/*
 * Writes a scene as model.obj, materials.mtl and PNG textures, with node transforms, skinning and
 * morph targets baked into the vertices. write_obj_model writes the materials first and then calls
 * write_mesh for each mesh, which formats its lines in parallel through write_lines and Line. The
 * running Totals link the meshes, since OBJ numbers vertices across the whole file; meshes must
 * therefore be written one after another, each adding its counts after its faces.
 */
#include "native_model/obj.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "common/parallel.hpp"
#include "native_model/output_file.hpp"
#include "native_model/srgb_cache.hpp"

namespace tandrel::native_model {

namespace {

// One output line assembled in place, then handed to the writer in one call.
class Line {
 public:
  // Copies without a bounds check, so callers must keep the whole line, newline included, within
  // buf_.
  void text(std::string_view s) {
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
  }
  void ch(char c) { buf_[len_++] = c; }
  // Puts its own space in front, unlike integer, which has to join directly onto "mesh_" or a
  // slash.
  void real(float v) {
    buf_[len_++] = ' ';
    len_ += format_obj_float(v, buf_ + len_);
  }
  void reals(const Vec3& v) {
    real(v[0]);
    real(v[1]);
    real(v[2]);
  }
  void integer(std::uint64_t v) {
    // The last byte stays free for the newline.
    len_ = static_cast<std::size_t>(std::to_chars(buf_ + len_, buf_ + sizeof buf_ - 1, v).ptr - buf_);
  }
  Status end(CappedFileWriter& w) {
    buf_[len_++] = '\n';
    const std::size_t n = len_;
    len_ = 0;
    return w.write_all(buf_, n);
  }
  void end(std::string& out) {
    buf_[len_++] = '\n';
    out.append(buf_, len_);
    len_ = 0;
  }

 private:
  // The longest line is a "v" line with six floats of at most 64 characters each.
  char buf_[512];
  // Both end functions reset this to 0, so one Line can be reused for the next line.
  std::size_t len_ = 0;
};

// Inverse-transpose of the linear part, applied to a direction. A singular matrix gives
// non-finite components, which the normalisation below turns into a zero normal.
struct NormalTransform {
  float m[3][3];  // m[row][col]
  explicit NormalTransform(const Mat4& a) {
    // Mat4 is stored by columns: e(0, 1) reads a[4]. The translation in a[12] to a[14] is never
    // read, since it must not move a direction.
    auto e = [&](int r, int c) { return a[c * 4 + r]; };
    const float det = e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) -
                      e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
                      e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        // Taking the next two rows and columns cyclically builds the cofactor's sign in. For r =
        // 0, c = 1 this is e(1,2)*e(2,0) - e(1,0)*e(2,2), already the negated minor. Cofactors
        // over the determinant, left untransposed, are the inverse transpose.
        const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
        m[r][c] = (e(r1, c1) * e(r2, c2) - e(r1, c2) * e(r2, c1)) / det;
      }
    }
  }
  Vec3 apply(const Vec3& n) const {
    Vec3 out{};
    for (int r = 0; r < 3; ++r) out[r] = m[r][0] * n[0] + m[r][1] * n[1] + m[r][2] * n[2];
    const float len = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
    const float inv = 1.0f / len;
    // A zero-length normal makes inv infinite and an overflowing length makes it 0; both give a
    // zero normal instead of NaN or infinite components.
    if (!std::isfinite(inv) || !(inv > 0.0f)) return {0, 0, 0};
    return {out[0] * inv, out[1] * inv, out[2] * inv};
  }
};

// Joint world · inverse bind matrix for every joint of a skin, computed once per mesh.
std::vector<Mat4> joint_matrices(const ModelScene& scene, const SceneSkin& skin) {
  std::vector<Mat4> out;
  out.reserve(skin.joints.size());
  for (std::size_t j = 0; j < skin.joints.size(); ++j) {
    // A joint without an inverse bind matrix uses the identity, so its world matrix applies
    // unchanged.
    const Mat4& ibm = j < skin.inverse_bind_matrices.size() ? skin.inverse_bind_matrices[j] : kIdentityMatrix;
    out.push_back(mat4_multiply(scene.nodes[skin.joints[j]].world, ibm));
  }
  return out;
}

// Weighted sum of the vertex's four joint matrices, with the weights scaled to add up to 1:
// weights 2, 2, 0, 0 count as 0.5, 0.5, 0, 0. `joints` must come from joint_matrices for this
// mesh's skin, as the vertex's joint numbers index it.
Mat4 blend_skin_matrix(const SceneMesh& mesh, const std::vector<Mat4>& joints, const Mat4& world, std::size_t v) {
  const Vec4& w = mesh.weights[v];
  const float total = w[0] + w[1] + w[2] + w[3];
  // Written as a negation so that a NaN total also falls back to the node's own transform.
  if (!(total > 0.0f)) return world;
  Mat4 out{};
  for (int i = 0; i < 4; ++i) {
    const float f = w[i] / total;
    // Skipped before the joint number is used, so an unused slot may hold any number.
    if (!(f > 0.0f)) continue;
    const Mat4& j = joints[mesh.joints[v][i]];
    for (int k = 0; k < 16; ++k) out[k] += f * j[k];
  }
  return out;
}

// Adds each target's offset for vertex v, times its weight, to the base value. A target too short
// to cover v adds nothing, and a target without a weight counts as weight 0.
Vec3 morphed(const std::vector<std::vector<Vec3>>& targets, const std::vector<float>& weights, Vec3 base,
             std::size_t v) {
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (v >= targets[t].size()) continue;
    const float w = t < weights.size() ? weights[t] : 0.0f;
    base[0] += w * targets[t][v][0];
    base[1] += w * targets[t][v][1];
    base[2] += w * targets[t][v][2];
  }
  return base;
}

// Lines of each kind written by the earlier meshes. They are counted apart because a mesh may lack
// texture coordinates or normals and then advances just some of them.
struct Totals {
  std::uint64_t positions = 0, uvs = 0, normals = 0;
};

// Formatting shortest floats and indexes is most of the writer's time, so the lines of one list
// (positions, texture coordinates, normals, faces) are formatted in blocks on the worker threads
// and written in their order, a batch of blocks at a time: only the text of a batch (a few
// megabytes) is held, never a transformed copy of the mesh. `format(line, i, state)` fills line i;
// each block has its own `State`.
constexpr std::size_t kBlockLines = 8192;
constexpr std::size_t kBatchBlocks = 32;

struct NoState {};

// `format` runs on several threads at once, so it may change just its line and state and must
// otherwise read shared data. With 300000 lines, the first batch has 32 blocks (262144 lines) and
// the second has 5, the last of them holding 5088 lines. A count of 0 writes nothing.
template <class State = NoState, class Format>
Status write_lines(CappedFileWriter& w, std::size_t count, const Format& format) {
  std::vector<std::string> blocks(std::min(kBatchBlocks, (count + kBlockLines - 1) / kBlockLines));
  for (std::size_t first = 0; first < count; first += kBlockLines * kBatchBlocks) {
    const std::size_t n = std::min(kBatchBlocks, (count - first + kBlockLines - 1) / kBlockLines);
    parallel_for(n, [&](std::size_t b) {
      std::string& text = blocks[b];
      text.clear();
      State state;
      Line line;
      const std::size_t begin = first + b * kBlockLines;
      const std::size_t end = std::min(count, begin + kBlockLines);
      for (std::size_t i = begin; i < end; ++i) {
        format(line, i, state);
        line.end(text);
      }
    });
    // parallel_for has finished the batch by now, so the blocks can be written in index order,
    // whichever thread finished first.
    for (std::size_t b = 0; b < n; ++b) TRY(w.write_all(blocks[b]));
  }
  return {};
}

Status write_mesh(CappedFileWriter& w, const ModelScene& scene, std::size_t m, Totals& totals) {
  const SceneMesh& mesh = scene.meshes[m];
  const Mat4& world = scene.nodes[mesh.node].world;
  Line header;
  header.text("o mesh_");
  header.integer(m);
  TRY(header.end(w));
  header.text("usemtl material_");
  header.integer(mesh.material);
  TRY(header.end(w));

  const bool skinned = mesh.skin.has_value();
  // Built once before the parallel loops, which only read it; both the position and the normal
  // loop use it.
  const std::vector<Mat4> joints = skinned ? joint_matrices(scene, scene.skins[*mesh.skin]) : std::vector<Mat4>{};
  const bool has_morphs = !mesh.morph_positions.empty();
  TRY(write_lines<SrgbCache>(w, mesh.positions.size(), [&](Line& line, std::size_t v, SrgbCache& srgb) {
    const Vec3 p =
        has_morphs ? morphed(mesh.morph_positions, mesh.morph_weights, mesh.positions[v], v) : mesh.positions[v];
    // A skinned vertex takes the blended joint matrix in place of the node's world matrix, not on
    // top of it. Morph offsets are added before either, in the mesh's own space.
    const Vec3 q = transform_point(skinned ? blend_skin_matrix(mesh, joints, world, v) : world, p);
    line.text("v");
    line.reals(q);
    // The colour follows the position on the same "v" line, without alpha; vertices beyond the
    // colour list get a position alone.
    if (v < mesh.colors.size()) {
      const Vec4& c = mesh.colors[v];
      line.real(srgb.encode(c[0]));
      line.real(srgb.encode(c[1]));
      line.real(srgb.encode(c[2]));
    }
  }));
  TRY(write_lines(w, mesh.uv0.size(), [&](Line& line, std::size_t i, NoState&) {
    const Vec2& uv = mesh.uv0[i];
    line.text("vt");
    line.real(uv[0]);
    // OBJ counts V from the bottom of the image, so it is mirrored: 0.25 becomes 0.75.
    line.real(1.0f - uv[1]);
  }));
  if (!mesh.normals.empty()) {
    const NormalTransform static_transform(world);
    const bool has_morph_normals = !mesh.morph_normals.empty();
    TRY(write_lines(w, mesh.normals.size(), [&](Line& line, std::size_t v, NoState&) {
      const Vec3 n =
          has_morph_normals ? morphed(mesh.morph_normals, mesh.morph_weights, mesh.normals[v], v) : mesh.normals[v];
      // Each skinned vertex has its own blend and so its own normal matrix; a mesh without a skin
      // shares the one computed above.
      const Vec3 r =
          skinned ? NormalTransform(blend_skin_matrix(mesh, joints, world, v)).apply(n) : static_transform.apply(n);
      line.text("vn");
      line.reals(r);
    }));
  }

  // A mirroring transform (negative determinant) reverses the winding, so the last two corners are
  // swapped: indices 0 1 2 are written as 0 2 1 and the face keeps its front side.
  const bool flip = mat4_determinant(world) < 0.0;
  const bool has_uv = !mesh.uv0.empty(), has_normals = !mesh.normals.empty();
  const int order[3] = {0, flip ? 2 : 1, flip ? 1 : 2};
  TRY(write_lines(w, mesh.indices.size() / 3, [&](Line& line, std::size_t t, NoState&) {
    line.ch('f');
    for (int corner : order) {
      const std::uint64_t i = mesh.indices[t * 3 + static_cast<std::size_t>(corner)];
      line.ch(' ');
      // OBJ indexes start at 1 and run on across meshes: after a mesh of 4 positions, index 0 of
      // the next is written as 5. One index serves position, texture coordinate and normal, so a
      // present list must match the positions in length.
      line.integer(totals.positions + 1 + i);
      // The forms are "1", "1/1", "1//1" and "1/1/1": without texture coordinates the two slashes
      // stay adjacent, which marks the second number as a normal.
      if (has_uv || has_normals) line.ch('/');
      if (has_uv) line.integer(totals.uvs + 1 + i);
      if (has_normals) {
        line.ch('/');
        line.integer(totals.normals + 1 + i);
      }
    }
  }));
  totals.positions += mesh.positions.size();
  totals.uvs += mesh.uv0.size();
  totals.normals += mesh.normals.size();
  return {};
}

}  // namespace

// `out` needs room for 64 characters, and no terminator is written; the caller uses the returned
// length.
std::size_t format_obj_float(float value, char* out) {
  if (std::isnan(value)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::isinf(value)) {
    if (value < 0) {
      std::memcpy(out, "-inf", 4);
      return 4;
    }
    std::memcpy(out, "inf", 3);
    return 3;
  }
  // Whole numbers below 2^24 (0 and 1 fill most colour and normal lines) are their own
  // shortest form; negative zero keeps its sign through the general path.
  if (value == std::trunc(value) && std::fabs(value) < 16777216.0f && !(value == 0.0f && std::signbit(value))) {
    const auto r = std::to_chars(out, out + 64, static_cast<std::int32_t>(value));
    return static_cast<std::size_t>(r.ptr - out);
  }
  // Fixed notation without a precision is the shortest form that reads back exactly.
  const auto r = std::to_chars(out, out + 64, value, std::chars_format::fixed);
  return static_cast<std::size_t>(r.ptr - out);
}

// Rebuilds the matrices of the whole skin on each call, so it suits single vertices; write_mesh
// computes them once and calls blend_skin_matrix directly.
Mat4 vertex_skin_matrix(const SceneMesh& mesh, const ModelScene& scene, const Mat4& world, std::size_t v) {
  if (!mesh.skin) return world;
  return blend_skin_matrix(mesh, joint_matrices(scene, scene.skins[*mesh.skin]), world, v);
}

Result<std::vector<std::filesystem::path>> write_obj_model(const ModelScene& scene,
                                                           const std::filesystem::path& output_dir) {
  // Comes before the first file is created, so a rejected scene leaves no output behind.
  TRY(check_scene_for_writing(scene));
  std::vector<std::filesystem::path> paths;
  TRY_ASSIGN(CappedFileWriter obj, create_output_file(output_dir / "model.obj"));
  paths.push_back(obj.path());
  TRY_ASSIGN(CappedFileWriter mtl, create_output_file(output_dir / "materials.mtl"));
  paths.push_back(mtl.path());
  TRY(
      obj.write_all(std::string_view("# Static model; skeletal animation is only available in FBX\n"
                                     "mtllib materials.mtl\n")));

  Line line;
  for (std::size_t k = 0; k < scene.materials.size(); ++k) {
    const SceneMaterial& mat = scene.materials[k];
    // The number is the material's position in the scene, the same one write_mesh puts after
    // "usemtl material_".
    line.text("newmtl material_");
    line.integer(k);
    TRY(line.end(mtl));
    line.text("Kd");
    line.reals(linear_to_srgb3({mat.base_color[0], mat.base_color[1], mat.base_color[2]}));
    TRY(line.end(mtl));
    line.text("d");
    line.real(mat.base_color[3]);
    TRY(line.end(mtl));
    line.text("Pr");
    line.real(mat.roughness);
    TRY(line.end(mtl));
    line.text("Pm");
    line.real(mat.metallic);
    TRY(line.end(mtl));
    line.text("Ke");
    line.reals(linear_to_srgb3(mat.emissive));
    TRY(line.end(mtl));
    for (std::size_t j = 0; j < mat.textures.size(); ++j) {
      // Material and texture numbers together keep names distinct: the second texture of material
      // 0 is texture_0_1.png.
      const std::string file = "texture_" + std::to_string(k) + "_" + std::to_string(j) + ".png";
      TRY_ASSIGN(CappedFileWriter tex, create_output_file(output_dir / file));
      TRY(tex.write_all(std::span<const std::uint8_t>(mat.textures[j].png)));
      TRY(tex.flush());
      paths.push_back(tex.path());
      line.text(texture_slot_key(mat.textures[j].slot));
      line.ch(' ');
      line.text(file);
      TRY(line.end(mtl));
    }
  }
  TRY(mtl.flush());

  Totals totals;
  for (std::size_t m = 0; m < scene.meshes.size(); ++m) TRY(write_mesh(obj, scene, m, totals));
  // The paths are returned once the last buffered text is written; they list model.obj,
  // materials.mtl and then the textures in creation order.
  TRY(obj.flush());
  return paths;
}

}  // namespace tandrel::native_model
