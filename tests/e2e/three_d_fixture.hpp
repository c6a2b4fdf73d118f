// The fixture of the 3D command tests: a logged-in sandbox against the fake platform with project
// "proj-1" whose canvas takes the 3D operations, the published 3D generation function and
// processing tools, and tasks that finish with one GLB model "model.glb".
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"
#include "support/fake_three_d.hpp"
#include "support/package.hpp"

namespace tandrel::test {

class ThreeDFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox_.work_dir());
    accounts_.add_project({"proj-1", "Game"});
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), 4102444800000);
    nlohmann::json capabilities = canvas_.default_capabilities();
    capabilities["generationOperations"] = {"3d.generate", "3d.rig", "3d.texture", "3d.retopologize"};
    canvas_.set_capabilities(capabilities);
    generation_.set_functions(nlohmann::json::array({three_d_generation_function()}));
    generation_.add_cdn_file("model.glb", glb_, "model/gltf-binary");
    generation_.plan_tasks({{"queued", "running", "SUCCEEDED"}, {"model.glb"}});
  }

  // `3d` with the arguments and quick polling.
  ChildResult three_d(std::vector<std::string> args) const {
    args.insert(args.begin(), "3d");
    args.insert(args.end(), {"--poll-interval", "10ms"});
    return sandbox_.run(args);
  }

  const std::string glb_ = std::string("glTF\x02\0\0\0", 8) + "model";
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  FakeGeneration generation_{server_};
  FakeThreeD three_d_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

}  // namespace tandrel::test
