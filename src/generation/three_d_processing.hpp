// The option rules of the published 3D processing tools (`3d retopologize`, `3d texture`,
// `3d rig`): each command's options are checked before anything is sent and become the request
// the shared processing flow submits: the model, operation and execution endpoint to look up, and
// the tool's options object. Also the rule by which that flow finds the model a finished
// processing task produced.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "args/three_d.hpp"
#include "common/result.hpp"

namespace tandrel::generation {

struct ProcessingRequest {
  std::string model;                         // "meshy" or "tripo3d"
  std::string operation;                     // "3d.retopologize", "3d.texture" or "3d.rig"
  std::string endpoint_key;                  // the execution endpoint the binding must publish
  nlohmann::json options;                    // one member named after the tool
  std::string prompt;                        // trimmed; empty for the tools that take none
  std::vector<std::string> style_resources;  // as typed, in order
};

Result<ProcessingRequest> retopologize_request(const args::three_d::RetopologyArgs& args);
Result<ProcessingRequest> texture_request(const args::three_d::TextureArgs& args);
Result<ProcessingRequest> rig_request(const args::three_d::RigArgs& args);

// The position of the first model result at or after `from` in a task's `resultResources`: an
// element whose `type` is "model3d" or whose `mimeType` is "model/gltf-binary". Nothing when no
// further element is one (or `results` is not an array).
std::optional<std::size_t> next_model_result(const nlohmann::json& results, std::size_t from);

}  // namespace tandrel::generation
