// The 3D side of the fake platform: the published 3D generation function with its Tripo3D and
// Meshy bindings, the directory of published 3D processing tools, and owned model file groups
// whose members the fake CDN serves. Construct it after FakeGeneration, whose tasks and results
// the 3D commands use unchanged.
//
// Routes:
//   GET /api/v1/functions/model3d-processing    the directory set with set_processing()
//   GET /api/v1/resources/{id}/file-group       the groups of serve_model_group()
//   GET /cdn/groups/{id}/{path}                 their members
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.hpp"

namespace tandrel::test {

// The function "3d.generate" with one binding per model ("<model>-binding"), each publishing the
// endpoints of every input mode and Tripo3D mesh profile, with schemas that allow everything.
nlohmann::json three_d_generation_function();

// One published processing binding: its ID, the model it runs and the endpoint keys it offers.
struct ProcessingBinding {
  std::string binding_id;
  std::string model_id;
  std::vector<std::string> endpoint_keys;
};

// A processing function of the directory (ID "<operation>-tool").
nlohmann::json processing_function(const std::string& operation, const std::vector<ProcessingBinding>& bindings);

// The processing directory with one binding per tool: Meshy remesh, retexture and rigging, and
// Tripo3D rig.
nlohmann::json default_processing_directory();

class FakeThreeD {
 public:
  explicit FakeThreeD(FakeServer& server);
  FakeThreeD(const FakeThreeD&) = delete;
  FakeThreeD& operator=(const FakeThreeD&) = delete;

  // The `data` the processing directory answers (default: default_processing_directory()).
  void set_processing(nlohmann::json directory);
  // A model file group rooted at resource `id`: members (path, bytes), the first is the entry.
  void serve_model_group(const std::string& id, const std::vector<std::pair<std::string, std::string>>& members);

 private:
  FakeServer& server_;
};

}  // namespace tandrel::test
