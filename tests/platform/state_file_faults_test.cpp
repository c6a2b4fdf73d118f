// The state files of logins and bindings under file-system faults: whichever call fails (a
// directory, a lock, the temporary file, its bytes, its sync, the rename, the directory sync),
// the pending login, the session, the active account and the project binding keep their old
// content or hold a whole new one, and the error names the file and the cause.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/login.hpp"
#include "platform/profiles.hpp"
#include "platform/project_context.hpp"
#include "platform/projects.hpp"
#include "platform/session_store.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/fault_ops.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::platform {
namespace {

namespace fs = std::filesystem;
using test::FsCall;

constexpr const char* kPhone = "+8613900000000";

// The error says which file could not be written and why: the context of its writer ("save "
// and the path) and the operating system's text, or the Part's bare text for a directory or a
// lock.
void expect_names_file_and_cause(FsCall call, const std::string& text) {
  EXPECT_TRUE(text.ends_with(test::fault_cause_text(call))) << text;
  const bool bare = call == FsCall::mkdir || call == FsCall::open_lock || call == FsCall::flock;
  EXPECT_EQ(text.starts_with("save "), !bare) << text;
}

// A fresh configuration directory and working directory against a fresh fake platform, with
// an earlier login, a pending challenge and a binding already in place (or nothing at all).
class AccountScene : public test::FaultScene {
 public:
  enum class Operation { first_login, login, refresh, bind };

  explicit AccountScene(Operation op) : op_(op) {
    ::setenv("TANDREL_CONFIG_DIR", config_.path().c_str(), 1);
    testing::reset_cli_environment();
    EXPECT_TRUE(set_cli_environment({"dev", server_.api_url(), std::nullopt, std::nullopt}));
    previous_cwd_ = fs::current_path();
    fs::current_path(work_.path());
    accounts_.add_project({"proj-1", "Game"});
    accounts_.add_project({"proj-2", "Other"});
    if (op_ == Operation::first_login) return;
    EXPECT_TRUE(login("246810\n"));
    (void)login("");  // sends a code and stops: the pending challenge stays
    EXPECT_TRUE(fs::exists(pending()));
    EXPECT_TRUE(projects_use(session_args(), "proj-1"));
    if (op_ == Operation::refresh) accounts_.expire_access_token();
  }
  ~AccountScene() override {
    fs::current_path(previous_cwd_);
    testing::reset_cli_environment();
    ::unsetenv("TANDREL_CONFIG_DIR");
  }

  std::vector<test::StateFile> state_files() const override {
    const fs::path env = environment_dir().value();
    return {{pending(), true},
            {account_session_path(env, "user-1")},
            {active_account_path(env)},
            {work_ / ".tandrel" / "project.json"}};
  }

  void check_error(FsCall call, const std::string& text) const override { expect_names_file_and_cause(call, text); }

  Status run() override {
    switch (op_) {
      case Operation::first_login:
        TRY(login("246810\n"));
        TRY(projects_use(session_args(), "proj-1"));
        return ok_status();
      case Operation::login:
        return login("246810\n");
      case Operation::refresh: {
        TRY_ASSIGN(ApiContext context, open_api_context(session_args()));
        TRY(request_api_data(context.client, HttpMethod::Get, "/api/v1/account/me", "get account"));
        return ok_status();
      }
      case Operation::bind:
        TRY(projects_use(session_args(), "proj-2"));
        return ok_status();
    }
    return Error("unknown operation");
  }

 private:
  args::SessionArgs session_args() const { return args::SessionArgs{{server_.api_url()}, std::nullopt}; }
  Result<fs::path> environment_dir() const { return platform::environment_dir(server_.api_url()); }
  fs::path pending() const {
    args::login::LoginArgs options{session_args(), kPhone};
    return pending_challenge_path(options, server_.api_url()).value();
  }
  Status login(const std::string& typed) {
    std::istringstream in(typed);
    std::ostringstream prompt;
    TRY(run_login(args::login::LoginArgs{session_args(), kPhone}, in, prompt));
    return ok_status();
  }

  Operation op_;
  test::TempDir config_;
  test::TempDir work_;
  fs::path previous_cwd_;
  test::FakeServer server_;
  test::FakeAccounts accounts_{server_};
};

// One row of the fault table per operation: every call it makes fails once in its own run.
const char* const kRowNames[] = {"FirstLoginAndBinding", "Login", "Refresh", "ProjectsUse"};
std::string row_name(const ::testing::TestParamInfo<AccountScene::Operation>& info) {
  return kRowNames[static_cast<int>(info.param)];
}

void PrintTo(AccountScene::Operation op, std::ostream* out) { *out << kRowNames[static_cast<int>(op)]; }

class StateFileFaults : public ::testing::TestWithParam<AccountScene::Operation> {};

TEST_P(StateFileFaults, LeaveEveryStateFileWhole) {
  test::expect_faults_leave_state_whole([] { return std::make_unique<AccountScene>(GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(Accounts, StateFileFaults,
                         ::testing::Values(AccountScene::Operation::first_login, AccountScene::Operation::login,
                                           AccountScene::Operation::refresh, AccountScene::Operation::bind),
                         row_name);

}  // namespace
}  // namespace tandrel::platform
