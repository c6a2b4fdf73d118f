/*
 * Builds the 3D documents as JSON and registers them as fixed replies on the shared server, whose
 * route table is the only state they change. The builders are plain functions: a test can pass the
 * default directory, or one made with processing_function(), to set_processing(). The generation
 * function is only returned here, and publishing it is left to the caller.
 */
#include "support/fake_three_d.hpp"

#include "common/hash.hpp"

namespace tandrel::test {

using json = nlohmann::json;

json three_d_generation_function() {
  static const char* const kKeys[] = {
      "text_to_model",
      "image_to_model",
      "multiview_to_model",
      "text_to_model_smart_mesh",
      "image_to_model_smart_mesh",
      "multiview_to_model_smart_mesh",
      "text_to_model_smart_mesh_p2",
      "image_to_model_smart_mesh_p2",
      "multiview_to_model_smart_mesh_p2",
  };
  json options = json::array();
  // Both models get the same nine endpoint keys, under "tripo3d-binding" and "meshy-binding".
  for (const char* model : {"tripo3d", "meshy"}) {
    json endpoints = json::array();
    for (const char* key : kKeys) {
      endpoints.push_back({{"endpointKey", key}, {"requestSchema", {{"properties", json::object()}}}});
    }
    options.push_back({{"bindingId", std::string(model) + "-binding"},
                       {"model", {{"modelId", model}, {"executionEndpoints", std::move(endpoints)}}}});
  }
  return {{"id", "3d.generate"}, {"kind", "generation"}, {"operation", "3d.generate"}, {"options", std::move(options)}};
}

json processing_function(const std::string& operation, const std::vector<ProcessingBinding>& bindings) {
  json options = json::array();
  for (const ProcessingBinding& b : bindings) {
    json endpoints = json::array();
    for (const std::string& key : b.endpoint_keys) endpoints.push_back({{"endpointKey", key}});
    options.push_back(
        {{"bindingId", b.binding_id}, {"model", {{"modelId", b.model_id}, {"executionEndpoints", endpoints}}}});
  }
  return {{"id", operation + "-tool"}, {"operation", operation}, {"options", std::move(options)}};
}

json default_processing_directory() {
  return json::array(
      {processing_function("3d.retopologize", {{"meshy-remesh", "meshy", {"remesh"}}}),
       processing_function("3d.texture", {{"meshy-retexture", "meshy", {"retexture"}}}),
       processing_function("3d.rig", {{"meshy-rigging", "meshy", {"rigging"}}, {"tripo-rig", "tripo3d", {"rig"}}})});
}

FakeThreeD::FakeThreeD(FakeServer& server) : server_(server) { set_processing(default_processing_directory()); }

// The directory is turned into text now, so later changes to the caller's copy have no effect. A
// repeated call adds a newer route, which wins over the earlier one.
void FakeThreeD::set_processing(json directory) {
  server_.reply("GET", "/api/v1/functions/model3d-processing", Reply::ok(directory.dump()));
}

void FakeThreeD::serve_model_group(const std::string& id,
                                   const std::vector<std::pair<std::string, std::string>>& members) {
  json files = json::array();
  json resources = json::array();
  for (std::size_t k = 0; k < members.size(); ++k) {
    const auto& [path, bytes] = members[k];
    // For the group "g1" the members become "g1-m0", the model, then "g1-m1" and so on, all
    // textures.
    const std::string member_id = id + "-m" + std::to_string(k);
    const std::string url = "/cdn/groups/" + id + "/" + path;
    // Hashed from the very bytes served below, so a client's checksum test passes.
    files.push_back({{"path", path},
                     {"resourceId", member_id},
                     {"sha256", sha256_hex(bytes)},
                     {"role", k == 0 ? "model" : "texture"}});
    resources.push_back({{"id", member_id}, {"cdnUrl", server_.base_url() + url}});
    server_.reply("GET", url, Reply{200, bytes, "application/octet-stream"});
  }
  // at(0) throws std::out_of_range for an empty member list, before the group's route is
  // registered.
  const json group = {
      {"manifestVersion", 3},
      {"manifest", {{"schemaVersion", 1}, {"kind", "model3d"}, {"entryPath", members.at(0).first}, {"files", files}}},
      {"resources", resources}};
  server_.reply("GET", "/api/v1/resources/" + id + "/file-group", Reply::ok(group.dump()));
}

}  // namespace tandrel::test
