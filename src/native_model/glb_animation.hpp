// glTF animations as FBX-style curves: one channel per driven property ("Lcl Translation",
// "Lcl Rotation", "Lcl Scaling", "DeformPercent"), rotations as unwrapped Euler degrees, morph
// weights in percent. Rotation and cubic-spline channels are resampled 60 times per second so
// the writer only needs linear or constant keys.
#pragma once

#include <vector>

#include "common/result.hpp"
#include "native_model/gltf_document.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

// Every animation of `doc`, in document order. `meshes` are the scene's meshes (a "weights"
// channel drives the morph targets of the first mesh its node places).
Result<std::vector<SceneAnimation>> read_glb_animations(const GltfDocument& doc, GltfBufferData buffers,
                                                        const std::vector<SceneMesh>& meshes);

}  // namespace tandrel::native_model
