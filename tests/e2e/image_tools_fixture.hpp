// The fixture of the server image tool tests: a logged-in sandbox against the fake platform with
// project "proj-1" whose canvas takes the image tools, an available image resource "src-1", and a
// PNG result file "cut.png" that tool runs and generation tasks finish with.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "local/image_codec.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"
#include "support/fake_tools.hpp"
#include "support/package.hpp"

namespace tandrel::test {

inline std::string png_bytes() {
  auto png = local::encode_png(local::RgbaImage(3, 2, std::vector<uint8_t>(24, 200))).value();
  return std::string(png.begin(), png.end());
}

class ImageToolsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox_.work_dir());
    accounts_.add_project({"proj-1", "Game"});
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), 4102444800000);
    nlohmann::json caps = canvas_.default_capabilities();
    caps["imageTools"] = {"image.remove_background_corvane"};
    caps["mediaJobOperations"] = {"image.pixel_standardize", "image.pixel_target_project"};
    canvas_.set_capabilities(caps);
    generation_.add_resource({{"id", "src-1"}, {"type", "image"}, {"status", "available"}});
    generation_.add_cdn_file("cut.png", png_, "image/png");
    generation_.plan_tool_runs({{"queued", "Succeeded"}, {"cut.png"}});
    generation_.plan_tasks({{"running", "SUCCEEDED"}, {"cut.png"}});
    server_.clear_log();
  }
  ChildResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), "image");
    return sandbox_.run(args);
  }
  std::filesystem::path receipt(const std::string& op) const {
    return sandbox_.config_dir() / "deliveries" / sha256_hex(server_.api_url()) / sha256_hex("user-1") / (op + ".json");
  }
  // The canvas operation a run with idempotency key `key` delivers through.
  static std::string keyed_operation(const std::string& key) { return "delivery-" + sha256_hex(key).substr(0, 48); }
  std::string recovery_lines(const std::string& op) const {
    return "Canvas operation: " + op + "\nRecovery receipt: " + receipt(op).string() +
           "\nQuery using canvas operation get --project-id proj-1 --operation-id " + op +
           ". Do not repeat generation if the request result is unknown.\n";
  }
  // The index of the first request to `method` `path` in the log.
  std::size_t position(const std::string& method, const std::string& path) const {
    const auto log = server_.requests();
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].method == method && log[i].path == path) return i;
    }
    return log.size();
  }

  const std::string png_ = png_bytes();
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  FakeGeneration generation_{server_};
  FakeTools tools_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

}  // namespace tandrel::test
