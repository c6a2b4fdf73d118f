// The toolbox catalogue commands against the fake platform: listing with its query, one
// template's public view, the tags, and a plan file written new from a template.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;

// Runs the toolbox commands as child processes against canned replies, then checks their output,
// the request targets in the server's log and the plan files on disk. The template below is shared
// by both tests: its ID contains a space, which exercises encoding, and its "internal" field must
// not reach the user. A reply registered again for the same path takes the place of the earlier
// one, so the steps within a test depend on their order.
const char* kTemplate = R"({"id": "tpl 1", "name": "Hero", "outputType": "image", "contractFingerprint": "fp-1",
  "published": true, "modelPolicy": {"defaultModelId": "nano_banana_pro"},
  "aspectRatioPolicy": {"defaultValue": "3:4"}, "videoSettings": {"durationSeconds": 5},
  "referenceSlots": [{"key": "face", "kind": "image"}], "presetReferences": [{}], "internal": {"x": 1}})";

// The order of the members matters: the accounts and the sandbox are built from the server, so it
// has to be declared before them.
class ToolboxCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox_.work_dir());
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), 0);
  }
  // Requires at least one logged request, so it must not be called right after clear_log().
  RecordedRequest last() const { return server_.requests().back(); }

  FakeServer server_;
  FakeAccounts accounts_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(ToolboxCommands, ListGetAndTagsPrintJson) {
  // The reply claims page 2 of 9 entries although the command asks for page 1. Finding 2 in the
  // output shows that the server's paging is passed on, not the requested one.
  server_.reply("GET", "/api/v1/toolbox/templates",
                Reply::ok(std::string(R"({"items": [)") + kTemplate + R"(], "page": {"page": 2, "total": 9}})"));
  ChildResult plain = sandbox_.run({"toolbox", "list"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // The paging defaults are sent explicitly, not left to the server.
  EXPECT_EQ(last().target, "/api/v1/toolbox/templates?page=1&pageSize=20");
  json listed = json::parse(plain.out);
  EXPECT_EQ(listed["page"], json::parse(R"({"page": 2, "total": 9})"));
  ASSERT_EQ(listed["items"].size(), 1u);
  // The template has one preset reference, an empty object, and the list shows just the number of
  // them.
  EXPECT_EQ(listed["items"][0]["presetReferenceCount"], 1);
  EXPECT_FALSE(listed["items"][0].contains("internal"));

  ChildResult filtered = sandbox_.run({"toolbox", "list", "--query", "red car", "--tag-id", "t1", "--favorite",
                                       "--recent", "--page", "2", "--page-size", "5"});
  ASSERT_EQ(filtered.exit_code, 0) << filtered.err;
  // The full target is compared, so the order of the parameters counts too. The space in "red car"
  // becomes a plus sign, and the two flags appear only when given.
  EXPECT_EQ(last().target, "/api/v1/toolbox/templates?page=2&pageSize=5&q=red+car&tagId=t1&favorite=true&recent=true");

  // "items" is an object here instead of an array, which must be reported as an error and not
  // shown as an empty list.
  server_.reply("GET", "/api/v1/toolbox/templates", Reply::ok(R"({"items": {}})"));
  EXPECT_EQ(sandbox_.run({"toolbox", "list"}).err, "tandrel-cli: invalid template list\n");

  // The reply is registered under the plain ID, with its space, while the logged target below
  // shows the encoded form, tpl+1.
  server_.reply("GET", "/api/v1/toolbox/templates/tpl 1", Reply::ok(kTemplate));
  ChildResult got = sandbox_.run({"toolbox", "get", "--template-id", "tpl 1"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(last().target, "/api/v1/toolbox/templates/tpl+1");
  json view = json::parse(got.out);
  EXPECT_EQ(view["contractFingerprint"], "fp-1");
  EXPECT_FALSE(view.contains("internal"));

  server_.clear_log();
  // Two spaces count as empty, and the check comes before any request.
  ChildResult blank = sandbox_.run({"toolbox", "get", "--template-id", "  "});
  EXPECT_EQ(blank.err, "tandrel-cli: template ID must not be empty\n");
  EXPECT_TRUE(server_.requests().empty());

  server_.reply("GET", "/api/v1/toolbox/tags", Reply::ok(R"([{"id": "t1", "name": "Heroes"}])"));
  ChildResult tags = sandbox_.run({"toolbox", "tags"});
  EXPECT_EQ(json::parse(tags.out), json::parse(R"([{"id": "t1", "name": "Heroes"}])"));

  // This test writes no p.json, so the run has no plan to read.
  ChildResult run = sandbox_.run({"toolbox", "run", "--plan", "p.json"});
  EXPECT_EQ(run.exit_code, 1);
}

TEST_F(ToolboxCommands, PlanIsWrittenNewAndPrinted) {
  server_.reply("GET", "/api/v1/toolbox/templates/tpl 1", Reply::ok(kTemplate));
  // Neither plans/ nor plans/new/ exists yet; the command has to create the parents of the output
  // path.
  ChildResult planned = sandbox_.run({"toolbox", "plan", "--template-id", "tpl 1", "--output", "plans/new/hero.json"});
  ASSERT_EQ(planned.exit_code, 0) << planned.err;
  const auto file = sandbox_.work_dir() / "plans" / "new" / "hero.json";
  const std::string bytes = read_file(file);
  EXPECT_NE(bytes.back(), '\n');
  json plan = json::parse(bytes);
  // Parsing and dumping again must give the same bytes, which pins the two-space indent and, as
  // this JSON type sorts its keys, their order.
  EXPECT_EQ(bytes, plan.dump(2));
  EXPECT_EQ(plan["templateId"], "tpl 1");
  // The template also has video settings, but its output is an image, so the duration is not
  // offered as a control.
  EXPECT_EQ(plan["controls"], json::parse(R"({"aspectRatio": "3:4"})"));
  // The template does not say whether the face slot is required; a slot that is silent about it
  // counts as required.
  EXPECT_EQ(plan["references"]["face"]["required"], true);
  EXPECT_EQ(plan["prompt"], "");
  EXPECT_EQ(plan["styleItemIds"], json::array());
  json printed = json::parse(planned.out);
  // The path is printed as the user typed it, not made absolute.
  EXPECT_EQ(printed["path"], "plans/new/hero.json");
  EXPECT_EQ(printed["plan"], plan);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // umask() can only be read by setting it, so the old value is put back at once.
  const mode_t mask = ::umask(0);  // the child inherits this process's mask
  ::umask(mask);
  // The plan gets the ordinary mode for new files: with a mask of 022, 0666 becomes 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // An existing path is refused before any request; a rejected template leaves nothing behind.
  server_.clear_log();
  ChildResult again = sandbox_.run({"toolbox", "plan", "--template-id", "tpl 1", "--output", "plans/new/hero.json"});
  EXPECT_EQ(again.err, "tandrel-cli: output already exists; choose a new plan path\n");
  EXPECT_TRUE(server_.requests().empty());

  json unpublished = json::parse(kTemplate);
  unpublished["published"] = false;
  server_.reply("GET", "/api/v1/toolbox/templates/tpl 1", Reply::ok(unpublished.dump()));
  ChildResult refused = sandbox_.run({"toolbox", "plan", "--template-id", "tpl 1", "--output", "other.json"});
  EXPECT_EQ(refused.err, "tandrel-cli: template is not published\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox_.work_dir() / "other.json"));

  // The HTTP status is 200, but the body says the call failed. The command must go by the body and
  // build its message from the code, request ID and text found there.
  server_.reply("GET", "/api/v1/toolbox/templates/tpl 1",
                Reply::json(200, R"({"success": false, "error": {"code": "NOT_FOUND", "message": "gone"},
                                     "requestId": "r-9"})"));
  ChildResult missing = sandbox_.run({"toolbox", "plan", "--template-id", "tpl 1", "--output", "other.json"});
  EXPECT_EQ(missing.err, "tandrel-cli: toolbox template failed (NOT_FOUND, request r-9): gone\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox_.work_dir() / "other.json"));

  // A file that appears while the template is fetched is kept: the plan is created new when written.
  const auto raced = sandbox_.work_dir() / "raced.json";
  // The handler runs while the command waits for its answer, so the file appears after the early
  // existence check has passed and before the plan is written.
  server_.on("GET", "/api/v1/toolbox/templates/tpl 1", [&](const RecordedRequest&) {
    write_file(raced, "theirs");
    return Reply::ok(kTemplate);
  });
  ChildResult late = sandbox_.run({"toolbox", "plan", "--template-id", "tpl 1", "--output", "raced.json"});
  // Error 17 is EEXIST on Linux: the final create must itself refuse an existing file, since the
  // early check cannot see this one.
  EXPECT_EQ(late.err, "tandrel-cli: File exists (os error 17)\n");
  EXPECT_EQ(read_file(raced), "theirs");
}

}  // namespace
}  // namespace tandrel::test
