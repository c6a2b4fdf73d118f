// A logged-in sandbox against the fake platform, for the fault and recovery tests: account user-1
// with project proj-1 and its canvas, the generation side, and a session that stays valid. Also a
// PNG that spans several upload parts, and the canvas operation a run announced.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "common/hash.hpp"
#include "local/image_codec.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {

// Noise compresses badly, so the PNG of a small image already spans several upload parts.
inline std::string noise_png(std::uint32_t side) {
  local::RgbaImage image(side, side);
  std::mt19937 rng(side);
  for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(rng());
  auto png = local::encode_png(image).value();
  return std::string(png.begin(), png.end());
}

// The text after "Canvas operation: " on standard error, empty when there is none.
inline std::string operation_of(const std::string& err) {
  const std::string tag = "Canvas operation: ";
  const auto at = err.find(tag);
  if (at == std::string::npos) return {};
  return err.substr(at + tag.size(), err.find('\n', at) - at - tag.size());
}

struct LoggedInPlatform {
  static constexpr std::uint64_t kFarFutureMs = 4102444800000;  // 2100-01-01

  LoggedInPlatform() {
    std::filesystem::create_directories(sandbox.work_dir());
    accounts.add_project({"proj-1", "Game"});
    accounts.issue_tokens();
    session = write_logged_in_session(sandbox.config_dir(), server.api_url(), "user-1", accounts.access_token(),
                                      accounts.refresh_token(), kFarFutureMs);
  }
  std::filesystem::path work(const std::string& name) const { return sandbox.work_dir() / name; }
  // The canvas receipt of an operation of user-1.
  std::filesystem::path receipt(const std::string& operation) const {
    return sandbox.config_dir() / "deliveries" / sha256_hex(server.api_url()) / sha256_hex("user-1") /
           (operation + ".json");
  }

  FakeServer server;
  FakeAccounts accounts{server};
  FakeCanvas canvas{server, "proj-1"};
  FakeGeneration generation{server};
  CliSandbox sandbox{server.api_url()};
  std::filesystem::path session;
};

}  // namespace tandrel::test
