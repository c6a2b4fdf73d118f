// The GLB scene reader: one binary glTF 2.0 file becomes the converter's ModelScene. It is strict:
// what the writers cannot reproduce faithfully (texture transforms, second UV sets, instancing,
// non-triangle primitives, more than four skin influences, material extensions other than unlit,
// morph tangents) is refused with its own message rather than approximated.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "native_model/scene.hpp"

namespace tandrel::native_model {

// Reads the GLB at `entry_path`. A buffer or image `uri` is a data URI or a member of
// `file_group` (the parsed file-group.json of `input_dir`); nothing else is ever read.
Result<ModelScene> read_glb_scene(const std::filesystem::path& entry_path, const std::filesystem::path& input_dir,
                                  const nlohmann::json& file_group);

// The GLB the document model parses: the file's bytes unchanged when nothing is compressed or
// quantized, else the container rebuilt with plain float geometry.
Result<std::string> prepare_glb(std::string bytes, const std::filesystem::path& input_dir,
                                const nlohmann::json& file_group);

// The same, for a GLB already in memory.
Result<ModelScene> read_glb_scene_bytes(std::string bytes, const std::filesystem::path& input_dir,
                                        const nlohmann::json& file_group);

}  // namespace tandrel::native_model
