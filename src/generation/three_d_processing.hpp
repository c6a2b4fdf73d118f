// The published 3D processing tools (`3d retopologize`, `3d texture`, `3d rig`) run on a model the
// user owns. Each command's options are checked before anything is sent and become the request:
// the model, operation and execution endpoint to look up, and the tool's options object. The
// shared flow then finds the one published binding, quotes, submits the task once, optionally
// waits and downloads the model's file group, and reports canvas delivery.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "args/three_d.hpp"
#include "common/result.hpp"
#include "delivery/task_records.hpp"
#include "output/command_output.hpp"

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
std::optional<std::size_t> next_model_result(const std::vector<delivery::ResultResource>& results, std::size_t from);
std::optional<std::size_t> next_model_result(const nlohmann::json& results, std::size_t from);

// The binding of the processing directory that serves a request.
struct PublishedProcessing {
  std::string function_id;
  std::string binding_id;
};

// Exactly one binding of a function whose operation is the request's, for its model, publishing
// its endpoint (and equal to `binding` when one is given).
Result<PublishedProcessing> find_processing_binding(const nlohmann::json& directory, const ProcessingRequest& request,
                                                    const std::optional<std::string>& binding);

// The quote body: the tool's options as model3dOperation, the model resource first among the
// media references, then the style images.
nlohmann::json processing_quote_body(const ProcessingRequest& request, const PublishedProcessing& published,
                                     std::string_view resource_id);

Result<CommandOutput> run_3d_processing(const args::ProcessingArgs& args, const ProcessingRequest& request);

}  // namespace tandrel::generation
