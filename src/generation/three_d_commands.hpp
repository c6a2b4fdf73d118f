// `3d generate`: a 3D model from a prompt, one reference image or several views, with the Tripo3D
// or Meshy family. Everything that can be decided without the platform is decided first: the
// model route, the order of named views, every family option against the route, and the model
// inputs. Only then is the platform asked for the binding, the references, a quote and the task.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "args/three_d.hpp"
#include "common/result.hpp"
#include "delivery/references.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// One row of the route table.
struct ThreeDRoute {
  std::string_view logical_model;  // "tripo3d" or "meshy"
  std::string_view model_id;       // the legacy model ID the route stands for
  std::string_view input_mode;     // "text", "image" or "multiview"
  std::size_t max_references = 0;
  bool prompt_required = false;
};

// What the local checks leave for the platform.
struct ThreeDGeneration {
  ThreeDRoute route;
  std::string prompt;
  std::vector<delivery::ReferenceInput> references;  // named views in front, left, back, right order
  std::vector<std::string> views;                    // the view of each reference (Tripo3D multiview)
  nlohmann::json model_inputs;
};

// The local half: route, views, prompt, reference count and the family rules, in that order.
// `references` are the unnamed references in typed order.
Result<ThreeDGeneration> plan_3d_generation(const args::three_d::ThreeDGenerateArgs& args,
                                            std::vector<delivery::ReferenceInput> references);

Result<CommandOutput> run_3d_generation(const args::three_d::ThreeDGenerateArgs& args,
                                        std::vector<delivery::ReferenceInput> references);

}  // namespace tandrel::generation
