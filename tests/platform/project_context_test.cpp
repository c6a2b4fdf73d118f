/*
 * Tests how a project is found, either from an ID given directly or from the binding file
 * .tandrel/project.json below the working directory. An explicit ID goes straight to the project
 * request, while a binding is first checked against the client's API origin and then against the
 * account the server reports. The fixture ties this together with a temporary working directory, a
 * fake server and a client for it. The remaining tests create bindings through projects_use and
 * write_binding and check what is left on disk, and those that depend on the process-wide CLI
 * environment reset it first.
 */
#include "platform/project_context.hpp"

#include "platform/profiles.hpp"
#include "platform/projects.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace tandrel::platform {
namespace {

using json = nlohmann::json;
using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

// Runs the test inside a fresh working directory, since bindings live below the current one.
class ProjectResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    server_.reply("GET", "/api/v1/account/me", Reply::ok(R"({"user":{"id":"acct-1"}})"));
    // Echoes the requested ID back, because resolve_project compares the ID in the response with
    // the one it asked for.
    server_.on("GET", "/api/v1/projects/*", [](const RecordedRequest& r) {
      std::string id = r.path.substr(std::string("/api/v1/projects/").size());
      // A space is sent as + and arrives here undecoded, so p+1 has to be turned back into "p 1"
      // for the IDs to match.
      if (id == "p+1") id = "p 1";
      return Reply::ok(json{{"id", id}, {"name", "Demo"}}.dump());
    });
    auto c = create_api_client(server_.api_url(), "tok");
    ASSERT_TRUE(c.ok());
    client_ = std::move(c).value();
  }
  // Leaves the temporary directory before the dir_ member is destroyed, so later tests do not
  // start in a directory that is gone.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  void bind(const std::string& text) {
    std::filesystem::create_directories(dir_ / ".tandrel");
    test::write_file(dir_ / ".tandrel" / "project.json", text);
  }
  // The defaults describe a binding that fits the fake account and project; a test changes just
  // the field it wants to be wrong.
  std::string binding(const std::string& origin, const std::string& account = "acct-1",
                      const std::string& project = "p1", int schema = 1) {
    return json{{"schemaVersion", schema}, {"apiOrigin", origin}, {"accountId", account}, {"projectId", project}}
        .dump();
  }
  // Folds both outcomes into one string, such as "<ok p1>" for success, so a table row can expect
  // either with a single comparison.
  std::string resolve_error(const std::optional<std::string>& id = std::nullopt) {
    auto r = resolve_project(client_, id);
    return r.ok() ? "<ok " + r->first + ">" : r.error().full();
  }

  test::TempDir dir_;
  std::filesystem::path old_cwd_;
  FakeServer server_;
  ApiClient client_;
};

TEST_F(ProjectResolution, ExplicitIdIsTrimmedEncodedAndChecked) {
  bind(binding("https://elsewhere.example/api/v1"));  // ignored for an explicit ID
  auto r = resolve_project(client_, std::string("  p 1 "));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->first, "p 1");
  EXPECT_EQ(server_.requests().back().target, "/api/v1/projects/p+1");
  // No account lookup is made, since account ownership is a check on bindings only.
  EXPECT_EQ(server_.count("GET", "/api/v1/account/me"), 0u);

  // The slash in the ID must be escaped to stay one path segment. The fake matches the decoded
  // path a/b, and its answer carries another ID to provoke the mismatch error.
  server_.reply("GET", "/api/v1/projects/a/b", Reply::ok(R"({"id":"other"})"));
  EXPECT_EQ(resolve_error(std::string("a/b")), "project response does not match the requested ID");
  EXPECT_EQ(server_.requests().back().target, "/api/v1/projects/a%2Fb");
  EXPECT_EQ(resolve_error(std::string("   ")),
            "project ID must not be blank; use projects list or projects create --name NAME");
  // An ID of two dots would change the meaning of the URL path, so it has to fail before a request
  // goes out; the unchanged log size shows that.
  std::size_t before = server_.requests().size();
  EXPECT_FALSE(resolve_project(client_, std::string("..")).ok());
  EXPECT_EQ(server_.requests().size(), before);
}

// The request count beside each error shows where resolution stopped: 0 means the file alone
// decided, 1 means the account was fetched first. The account is compared untrimmed, so " acct-1 "
// differs from acct-1, yet a blank one is caught earlier as incomplete. The last two rows show
// that origins are compared in normalized form, with a trailing slash or a left-out /api/v1 making
// no difference.
TEST_F(ProjectResolution, BindingChecksInOrder) {
  const std::string path = (dir_ / ".tandrel" / "project.json").string();
  struct Case {
    std::string file;  // empty: no file
    std::string error;
    std::size_t account_requests;
  };
  const std::string origin = server_.api_url();
  // Decode errors point at the last character read. In the second row the four known members with
  // their commas end at column 67, and the seven characters of "extra" with its quotes end at 74.
  const std::vector<Case> cases = {
      {"",
       "no project binding at " + path +
           "; use projects use PROJECT_ID or --project-id: No such file or directory (os error 2)",
       0},
      {R"({"schemaVersion":1,"apiOrigin":"x","accountId":"a","projectId":"p","extra":1})",
       "decode project binding: unknown field `extra`, expected one of `schemaVersion`, `apiOrigin`, "
       "`accountId`, `projectId` at line 1 column 74",
       0},
      {binding(origin, "acct-1", "p1", 2), "unsupported project binding schemaVersion", 0},
      {binding("https://other.example/api/v1"),
       "project binding belongs to a different API environment; select the matching --profile or an "
       "explicit --project-id",
       0},
      {binding(origin, " "), "incomplete project binding", 0},
      {binding(origin, " acct-1 "),
       "project binding belongs to a different account; select a project for the current account", 1},
      {binding(origin + "/"), "<ok p1>", 1},
      {binding("http://127.0.0.1:" + std::to_string(server_.port())), "<ok p1>", 1},
  };
  for (const auto& c : cases) {
    // Each row starts without a file and with an empty log, so neither the previous binding nor
    // its requests can affect the result.
    std::filesystem::remove(path);
    if (!c.file.empty()) bind(c.file);
    server_.clear_log();
    EXPECT_EQ(resolve_error(), c.error) << c.file;
    EXPECT_EQ(server_.count("GET", "/api/v1/account/me"), c.account_requests) << c.file;
  }
}

TEST_F(ProjectResolution, UseWritesTheBindingAndUnuseRemovesIt) {
  testing::reset_cli_environment();
  // The profile's URL, the session's URL and the client's URL must all be the fake server's, or
  // the environment checks would stop projects_use before it writes.
  ASSERT_TRUE(set_cli_environment({"dev", server_.api_url(), std::nullopt, std::nullopt}).ok());
  Session s;
  s.user.id = "acct-1";
  s.api_url = server_.api_url();
  s.access_token = "tok";
  s.refresh_token = "r";
  auto session_file = dir_ / "s.json";
  ASSERT_TRUE(write_session(session_file, s).ok());
  args::SessionArgs options{{}, session_file};

  auto used = projects_use(options, "  p1 ");
  ASSERT_TRUE(used.ok()) << used.error().full();
  const auto binding_file = dir_ / ".tandrel" / "project.json";
  // Compares the exact bytes: fixed member order, two-space indent, no final newline, and the ID
  // trimmed from "  p1 " to p1.
  EXPECT_EQ(test::read_file(binding_file), "{\n  \"schemaVersion\": 1,\n  \"apiOrigin\": \"" + server_.api_url() +
                                               "\",\n  \"accountId\": \"acct-1\",\n  \"projectId\": \"p1\"\n}");
  EXPECT_EQ((*used)["bindingFile"], binding_file.string());
  EXPECT_EQ((*used)["binding"]["projectId"], "p1");
  EXPECT_EQ((*used)["project"]["name"], "Demo");
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".tandrel" / "project.json.lock"));
  // Reads the new binding back through the working directory, which proves that the writer and the
  // resolver agree on its place and content.
  auto got = resolve_project(client_, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_EQ(got->first, "p1");

  // Nothing but the binding and its lock is left in the directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / ".tandrel")) ++entries;
  EXPECT_EQ(entries, 2u);

  auto removed = projects_unuse();
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ((*removed)["removed"], true);
  // Removing a binding that is already gone succeeds and reports false, so the command can be
  // repeated.
  auto again = projects_unuse();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["removed"], false);
  testing::reset_cli_environment();
}

TEST(OpenApiContext, BlankTokenIsRefusedBeforeAnythingElse) {
  test::TempDir dir;
  testing::reset_cli_environment();  // not even an environment is needed to refuse it
  Session s;
  s.api_url = "http://127.0.0.1:9/api/v1";
  // Spaces count as no token. write_session stores them without complaint, so the refusal comes
  // when the context is opened.
  s.access_token = "   ";
  s.refresh_token = "r";
  ASSERT_TRUE(write_session(dir / "s.json", s).ok());
  auto context = open_api_context(args::SessionArgs{{}, dir / "s.json"});
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().full(), "session does not contain an access token; run login first");
}

}  // namespace
}  // namespace tandrel::platform

namespace tandrel::platform {
namespace {

// Fails the rename that would put a new binding in place.
class FailingRename : public FileOps {
 public:
  // Fails as the system call would, with -1 and errno set, after the new content has already been
  // prepared.
  int rename(int, const char*, const char*, unsigned) override {
    errno = EIO;
    return -1;
  }
};

TEST(WriteBinding, FailedReplacementKeepsThePreviousBindingAndNoTemporaryFile) {
  test::TempDir dir;
  auto path = dir / ".tandrel" / "project.json";
  Binding first{1, "http://127.0.0.1:9/api/v1", "acct", "p1"};
  ASSERT_TRUE(write_binding(path, first).ok());
  const std::string before = test::read_file(path);

  FailingRename ops;
  Status failed = write_binding(path, Binding{1, "http://127.0.0.1:9/api/v1", "acct", "p2"}, ops);
  ASSERT_FALSE(failed.ok());
  // A search limited to position 0 is a prefix test; the rest of the message is left open and
  // printed on failure.
  EXPECT_EQ(failed.error().full().rfind("save " + path.string() + ": ", 0), 0u) << failed.error().full();
  EXPECT_EQ(test::read_file(path), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  // Only project.json remains. Unlike projects_use, a direct write_binding leaves no lock file, so
  // a second entry here would be a leftover temporary file.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tandrel::platform
