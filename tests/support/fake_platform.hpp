// The whole fake platform as a newcomer meets it: one account that logs in with the code
// "246810", its project "proj-1" ("Game") with a canvas that takes every delivery, image
// generation published for the built-in models, and tasks that succeed on the third poll with the
// sample sprite sheet as their image. Used by the end-to-end test of that road and by
// tests/support/fake_platform_main.cpp, which serves it for people to try the commands on.
#pragma once

#include <string>

#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"

namespace tandrel::test {

struct FakePlatform {
  static constexpr const char* kProjectId = "proj-1";
  static constexpr const char* kProjectName = "Game";
  static constexpr const char* kResultName = "sprites.png";

  // On 127.0.0.1:`port`, or a free port when it is 0.
  explicit FakePlatform(int port = 0);

  std::string login_code() { return accounts.settings().code; }
  // The bytes every generated image has.
  const std::string& result_png() const { return result_png_; }

  FakeServer server;
  FakeAccounts accounts{server};
  FakeCanvas canvas{server, kProjectId};
  FakeGeneration generation{server};

 private:
  std::string result_png_;
};

}  // namespace tandrel::test
