// State, plan and lock files that are not what they should be: a FIFO in their place must not
// stall a command, and a symbolic link in their place is refused rather than followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/hash.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    ChildResult login = sandbox_.run({"login", "--phone", "+8613900000000"}, std::string("246810\n"));
    ASSERT_EQ(login.exit_code, 0) << login.err;
  }
  fs::path env_dir() const { return environment_dir_for(sandbox_.config_dir(), server_.api_url()); }
  fs::path active_account() const { return env_dir() / "active-account.json"; }
  fs::path account_session() const { return env_dir() / "accounts" / (sha256_hex("user-1") + ".json"); }
  fs::path binding() const { return sandbox_.work_dir() / ".tandrel" / "project.json"; }

  // A run that would hang on a blocking open ends at the time-out instead of stalling the tests.
  ChildResult run(const std::vector<std::string>& args) const {
    ChildSpec spec;
    spec.args = args;
    spec.timeout = std::chrono::seconds(20);
    return sandbox_.run(spec);
  }
  static void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }

  FakeServer server_;
  FakeAccounts accounts_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(StateFiles, AFifoInPlaceOfAStateOrPlanFileIsRefusedAtOnce) {
  ASSERT_EQ(run({"projects", "create", "--name", "Game"}).exit_code, 0);
  ASSERT_EQ(run({"projects", "use", "proj-1"}).exit_code, 0);
  struct Case {
    fs::path file;
    std::vector<std::string> args;
    std::string shown;  // the path as the message names it
  };
  const Case cases[] = {
      {active_account(), {"projects", "list"}, active_account().string()},
      {account_session(), {"projects", "list"}, account_session().string()},
      {binding(), {"projects", "get"}, binding().string()},
      {sandbox_.work_dir() / "plan.json",
       {"image", "batch", "--plan", "plan.json", "--output-dir", "out", "--no-attach"},
       "plan.json"},
      {sandbox_.work_dir() / "in.png",
       {"image", "resize", "--file", "in.png", "--width", "8", "--height", "8", "--output", "o.png", "--no-attach"},
       "in.png"},
  };
  for (const Case& c : cases) {
    const fs::path kept = c.file.string() + ".kept";
    if (fs::exists(c.file)) fs::rename(c.file, kept);
    make_fifo(c.file);
    ChildResult r = run(c.args);
    EXPECT_FALSE(r.timed_out) << c.file;
    EXPECT_EQ(r.exit_code, 1) << c.file;
    EXPECT_NE(r.err.find(c.shown + " is not a regular file"), std::string::npos) << c.file << ": " << r.err;
    fs::remove(c.file);
    if (fs::exists(kept)) fs::rename(kept, c.file);
  }
  // An input that is not a regular file is refused before anything is created or sent.
  make_fifo(sandbox_.work_dir() / "in.png");
  const std::size_t requests = server_.requests().size();
  ChildResult upload = run({"resources", "upload", "--file", "in.png", "--type", "image", "--receipt", "r.json"});
  EXPECT_FALSE(upload.timed_out);
  EXPECT_EQ(upload.err, "tandrel-cli: upload requires a nonempty regular file\n");
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "r.json"));
  EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(StateFiles, LockAndStateFilesAreNeverReachedThroughASymbolicLink) {
  const fs::path outside = sandbox_.root() / "outside";
  // A dangling link in place of a lock file would have its target created outside the
  // configuration directory.
  fs::create_directories(outside);
  fs::create_directories(binding().parent_path());
  fs::create_symlink(outside / "binding.lock", fs::path(binding().string() + ".lock"));
  fs::remove(account_session().string() + ".lock");
  fs::create_symlink(outside / "session.lock", fs::path(account_session().string() + ".lock"));
  ASSERT_EQ(run({"projects", "create", "--name", "Game"}).exit_code, 0);
  ChildResult use = run({"projects", "use", "proj-1"});
  EXPECT_EQ(use.exit_code, 1);
  EXPECT_NE(use.err.find(std::strerror(ELOOP)), std::string::npos) << use.err;
  ChildSpec login;
  login.args = {"login", "--phone", "+8613900000000"};
  login.stdin_data = "246810\n";
  EXPECT_EQ(sandbox_.run(login).exit_code, 1);
  EXPECT_TRUE(fs::is_empty(outside));

  // A state file that is a link, even to a well-formed copy, is not read.
  fs::rename(active_account(), outside / "active-account.json");
  fs::create_symlink(outside / "active-account.json", active_account());
  ChildResult linked = run({"projects", "list"});
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_NE(linked.err.find(std::strerror(ELOOP)), std::string::npos) << linked.err;
}

}  // namespace
}  // namespace tandrel::test
