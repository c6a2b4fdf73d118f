// A logged-in API context against the fake platform, with project "proj-1" and its canvas, and a
// private configuration directory for receipts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/project_context.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::test {

class CanvasDeliveryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TANDREL_CONFIG_DIR", config_.path().c_str(), 1);
    accounts_.add_project({"proj-1", "Game"});
    accounts_.issue_tokens();
    api_.client = platform::create_api_client(server_.api_url(), accounts_.access_token()).value();
  }
  void TearDown() override { ::unsetenv("TANDREL_CONFIG_DIR"); }
  std::filesystem::path deliveries() const { return config_.path() / "deliveries"; }

  TempDir config_;
  TempDir files_;
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  platform::ApiContext api_;
};

}  // namespace tandrel::test
