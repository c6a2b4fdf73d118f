// The native model converter: reads the model named by file-group.json in an input directory and
// writes binary FBX 7.4 (model.fbx) or OBJ/MTL packed as model.zip into an output directory.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace tandrel::native_model {

// Converts the model of `input_dir` to `format` ("obj" or "fbx") inside `output_dir` and returns the
// path of the produced file, which lies inside `output_dir`.
Result<std::filesystem::path> convert_native_model(const std::filesystem::path& input_dir,
                                                   const std::string& format,
                                                   const std::filesystem::path& output_dir);

}  // namespace tandrel::native_model
