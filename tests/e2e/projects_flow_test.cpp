// The `projects` commands as a new user meets them: log in, list, create, bind the directory,
// show the bound project, remove the binding.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;

class ProjectsFlow : public ::testing::Test {
 protected:
  // The commands run in this directory and bind it, so it must exist before the first run.
  void SetUp() override { std::filesystem::create_directories(sandbox_.work_dir()); }
  std::filesystem::path binding() const { return sandbox_.work_dir() / ".tandrel" / "project.json"; }
  void log_in() {
    // The code is typed on standard input, and its newline ends the entry.
    ChildResult login = sandbox_.run({"login", "--phone", "+8613900000000"}, std::string("246810\n"));
    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its later
    // checks.
    ASSERT_EQ(login.exit_code, 0) << login.err;
  }

  // Declared first because accounts_ and sandbox_ are built from it, and members are built in the
  // order of declaration.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(ProjectsFlow, LoginListCreateUseGetUnuse) {
  ChildResult before_login = sandbox_.run({"projects", "list"});
  EXPECT_EQ(before_login.exit_code, 1);
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows the
  // last colon is left open.
  EXPECT_EQ(before_login.err.rfind("tandrel-cli: profile has no active account; run login with this --profile: ", 0),
            0u)
      << before_login.err;
  // The missing account is found locally, before a request is sent.
  EXPECT_TRUE(server_.requests().empty());

  log_in();
  ChildResult empty = sandbox_.run({"projects", "list"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(json::parse(empty.out)["items"], json::array());
  // Without options, list asks for page 1 with 20 items. back() is the latest request, so these
  // checks must come before the next command.
  EXPECT_EQ(server_.requests().back().target, "/api/v1/projects?page=1&pageSize=20");
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer access-1");

  ChildResult created = sandbox_.run({"projects", "create", "--name", "  My Game  "});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  // The name is trimmed before it is sent: "  My Game  " arrives as "My Game".
  EXPECT_EQ(json::parse(server_.requests().back().body),
            json::parse(R"({"name":"My Game","metadata":{"source":"cli"}})"));
  EXPECT_EQ(json::parse(created.out)["id"], "proj-1");

  ChildResult used = sandbox_.run({"projects", "use", " proj-1 "});
  EXPECT_EQ(used.exit_code, 0) << used.err;
  // Compared byte for byte with the file, which fixes the order of the keys, the two-space indent
  // and the lack of a final newline. The printed binding is compared as parsed JSON, where order
  // does not count.
  const std::string bytes = "{\n  \"schemaVersion\": 1,\n  \"apiOrigin\": \"" + server_.api_url() +
                            "\",\n  \"accountId\": \"user-1\",\n  \"projectId\": \"proj-1\"\n}";
  EXPECT_EQ(read_file(binding()), bytes);
  json printed = json::parse(used.out);
  EXPECT_EQ(printed["bindingFile"], binding().string());
  EXPECT_EQ(printed["binding"], json::parse(bytes));
  EXPECT_EQ(printed["project"]["name"], "My Game");
  // Keys are printed in byte order.
  EXPECT_LT(used.out.find("\"binding\""), used.out.find("\"bindingFile\""));

  // No ID is given, so the project comes from the binding that `use` has just written.
  ChildResult shown = sandbox_.run({"projects", "get"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(json::parse(shown.out), json::parse(R"({"id":"proj-1","name":"My Game"})"));

  ChildResult removed = sandbox_.run({"projects", "unuse"});
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(json::parse(removed.out), json({{"bindingFile", binding().string()}, {"removed", true}}));
  EXPECT_FALSE(std::filesystem::exists(binding()));
  // Removing a binding that is not there is no error; the answer only says false.
  ChildResult again = sandbox_.run({"projects", "unuse"});
  EXPECT_EQ(json::parse(again.out)["removed"], false);

  ChildResult unbound = sandbox_.run({"projects", "get"});
  EXPECT_EQ(unbound.err, "tandrel-cli: no project binding at " + binding().string() +
                             "; use projects use PROJECT_ID or --project-id: No such file or directory (os error 2)\n");
}

TEST_F(ProjectsFlow, RequestsAndRefusals) {
  // Run before login on purpose: the complaint is about the name and not the missing account, so
  // the name is checked first and no request goes out.
  ChildResult blank = sandbox_.run({"projects", "create", "--name", "   "});
  EXPECT_EQ(blank.err, "tandrel-cli: project name must not be blank\n");
  EXPECT_TRUE(server_.requests().empty());

  log_in();
  // Drops the login's requests from the log, so the counts below cover only what follows.
  server_.clear_log();
  ASSERT_EQ(sandbox_.run({"projects", "list", "--page", "2", "--page-size", "5", "--keyword", " a b&c"}).exit_code, 0);
  // Form encoding: a space becomes + and & becomes %26. The keyword keeps its leading space,
  // unlike a project name or ID.
  EXPECT_EQ(server_.requests().back().target, "/api/v1/projects?page=2&pageSize=5&keyword=+a+b%26c");

  ChildResult missing = sandbox_.run({"projects", "use", "nope"});
  EXPECT_EQ(missing.err, "tandrel-cli: generation API failed (PROJECT_NOT_FOUND): project not found\n");
  // The server is asked before the file is written, so an unknown project leaves no binding
  // behind.
  EXPECT_FALSE(std::filesystem::exists(binding()));

  ChildResult dots = sandbox_.run({"projects", "use", ".."});
  EXPECT_EQ(dots.exit_code, 1);
  // As a path segment, ".." would turn /api/v1/projects/.. into /api/v1/; no such request may
  // reach the server.
  EXPECT_EQ(server_.count("GET", "/api/v1/"), 0u);

  // A binding made by another account is refused once the current account is known.
  accounts_.add_project({"proj-9", "Theirs"});
  // No `use` has succeeded in this test, so the .tandrel directory may not exist yet.
  std::filesystem::create_directories(binding().parent_path());
  // The origin matches and proj-9 exists on the server, which leaves the account as the one reason
  // to refuse: user-2 here, while the login is user-1.
  write_file(
      binding(),
      json{{"schemaVersion", 1}, {"apiOrigin", server_.api_url()}, {"accountId", "user-2"}, {"projectId", "proj-9"}}
          .dump());
  server_.clear_log();
  ChildResult other = sandbox_.run({"projects", "get"});
  EXPECT_EQ(other.err,
            "tandrel-cli: project binding belongs to a different account; select a project for the current account\n");
  EXPECT_EQ(server_.count("GET", "/api/v1/account/me"), 1u);
  // The refusal comes after the account is looked up and before the project is requested.
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-9"), 0u);
  // An explicit project ID does not look at the binding.
  ChildResult explicit_id = sandbox_.run({"projects", "get", "--project-id", "proj-9"});
  // The foreign binding is still in place, so success here shows that it was not consulted.
  EXPECT_EQ(explicit_id.exit_code, 0) << explicit_id.err;
}

}  // namespace
}  // namespace tandrel::test
