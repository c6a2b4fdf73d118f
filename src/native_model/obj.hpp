// The static Wavefront OBJ output: model.obj, materials.mtl and one PNG per material texture.
// Every vertex is baked into world space (default morph weights, then the skin's default pose or
// the node's world matrix); animations, skins, morph targets and the hierarchy are not written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

// Writes the files into `output_dir` (each created new) and returns their paths in creation
// order: model.obj, materials.mtl, then the textures by material and texture index.
Result<std::vector<std::filesystem::path>> write_obj_model(const ModelScene& scene,
                                                           const std::filesystem::path& output_dir);

// The matrix that bakes vertex `v`: `world` (the mesh node's world matrix) without a skin or
// without positive weights, else the weighted sum of joint world · inverse bind matrix.
Mat4 vertex_skin_matrix(const SceneMesh& mesh, const ModelScene& scene, const Mat4& world, std::size_t v);

// The shortest decimal text that reads back to `value`, never in exponent form ("1", "0.5",
// "-0", "0.0000001", "inf", "-inf", "NaN"). Returns the length written into `out` (>= 64 bytes).
std::size_t format_obj_float(float value, char* out);

}  // namespace tandrel::native_model
