// `canvas nodes` against the fake platform: the saved node collection page by page, the
// never-edited canvas, node summaries and the project from the directory's binding.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;

// Gives each test its own fake server, a logged-in account and a sandbox, so the command runs as a
// separate process against saved projects. A test first registers a project with serve_project,
// then reads the parsed output through run_nodes. Cases that must fail call sandbox_.run directly,
// because run_nodes expects exit code 0.
class CanvasNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox_.work_dir());
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), 0);
  }
  // Builds the route from the project's own ID, so `project` must hold a string "id". The p4 loop
  // below serves two bodies under one ID and relies on the later one being answered.
  void serve_project(const json& project) {
    server_.reply("GET", "/api/v1/projects/" + project["id"].get<std::string>(), Reply::ok(project.dump()));
  }
  // Uses a non-fatal check, since an ASSERT cannot leave a function that returns a value. On
  // failure it returns a null json instead of parsing the output, so the caller's comparisons fail
  // with the printed stderr as explanation.
  json run_nodes(std::vector<std::string> extra) {
    std::vector<std::string> args = {"canvas", "nodes"};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildResult r = sandbox_.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? json::parse(r.out) : json();
  }

  // Declared first because accounts_ and sandbox_ are initialised from it, and members are
  // constructed in declaration order.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(CanvasNodes, PagesOfTheSavedCollection) {
  json nodes = json::array();
  // With the default page size of 50, 120 nodes make two full pages and one of 20. Page 3
  // therefore starts at index (3 - 1) * 50 = 100, node n100, and page 4 lies past the end.
  for (int i = 0; i < 120; ++i) {
    std::string id = "n";
    id += std::to_string(i);
    nodes.push_back({{"id", id}});
  }
  serve_project(
      {{"id", "p1"}, {"revision", 7}, {"snapshot", {{"metadata", {{"workspaceCanvas", {{"nodes", nodes}}}}}}}});
  struct Case {
    std::string page;
    std::size_t count;
    std::string first;
    bool has_more;
  } cases[] = {{"1", 50, "n0", true}, {"3", 20, "n100", false}, {"4", 0, "", false}};
  for (const Case& c : cases) {
    json out = run_nodes({"--project-id", "p1", "--page", c.page});
    ASSERT_EQ(out["nodes"].size(), c.count) << c.page;
    // Page 4 has no first node to compare. Indexing [0] on an empty non-const array would also add
    // a null element to it.
    if (c.count > 0) {
      EXPECT_EQ(out["nodes"][0]["id"], c.first);
    }
    EXPECT_EQ(out["page"],
              json({{"page", std::stoi(c.page)}, {"pageSize", 50}, {"total", 120}, {"hasMore", c.has_more}}));
    EXPECT_EQ(out["schemaVersion"], 1);
    EXPECT_EQ(out["apiOrigin"], server_.api_url());
    EXPECT_EQ(out["projectId"], "p1");
    EXPECT_EQ(out["revision"], 7);
    EXPECT_TRUE(out["projectUrl"].is_null());
  }
  // The page is the largest 32-bit unsigned number. Its first index, 4294967294 * 200 =
  // 858993458800, needs more than 32 bits; a product that wrapped could land on a wrong index,
  // while the right answer is an empty last page.
  json big = run_nodes({"--project-id", "p1", "--page", "4294967295", "--page-size", "200", "--json"});
  EXPECT_EQ(big["nodes"], json::array());
  EXPECT_EQ(big["page"]["hasMore"], false);
}

TEST_F(CanvasNodes, SummariesEmptyCanvasAndBinding) {
  // Node a shows that a top-level resourceId wins over data.resource and resourceRef, that a null
  // height is kept and that unknown members are dropped. Node b has a numeric nodeType, which is
  // left out, and its resource ID one level down. Node c finds the ID under
  // generator.outputResource. Node d has data that is no object, and "junk" is no node at all; it
  // still yields an empty summary, so positions and totals stay unchanged.
  const json node_list = json::parse(R"([
    {"id": "a", "type": "image", "position": {"x": 1, "y": 2}, "width": 10, "height": null, "extra": 1,
     "data": {"nodeType": "generated", "resource": {"id": 5}}, "resourceId": "r-top", "resourceRef": {"id": "r-ref"}},
    {"id": "b", "data": {"nodeType": 3, "resource": {"resourceId": "r-inner"}}},
    {"id": "c", "data": {"generator": {"outputResource": {"id": "r-gen"}}}},
    {"id": "d", "data": "text"},
    "junk"
  ])");
  serve_project({{"id", "p2"}, {"snapshot", {{"metadata", {{"workspaceCanvas", {{"nodes", node_list}}}}}}}});
  json out = run_nodes({"--project-id", "p2"});
  // Project p2 was served without a revision, which is reported as null and does not stop the
  // listing.
  EXPECT_TRUE(out["revision"].is_null());
  EXPECT_EQ(out["nodes"], json::parse(R"([
    {"id": "a", "type": "image", "position": {"x": 1, "y": 2}, "width": 10, "height": null,
     "nodeType": "generated", "resourceId": "r-top"},
    {"id": "b", "resourceId": "r-inner"},
    {"id": "c", "resourceId": "r-gen"},
    {"id": "d"},
    {}
  ])"));

  // A canvas that was never edited lists no nodes; the project comes from the binding.
  serve_project(json::parse(R"({"id": "p3", "revision": 0, "itemCount": 0, "edgeCount": 0, "snapshot": {}})"));
  // The binding has to be stored before the next call, which passes no --project-id and so has
  // only the directory to learn the project from.
  ChildResult bound = sandbox_.run({"projects", "use", "p3"});
  ASSERT_EQ(bound.exit_code, 0) << bound.err;
  json empty = run_nodes({});
  EXPECT_EQ(empty["projectId"], "p3");
  EXPECT_EQ(empty["nodes"], json::array());
  EXPECT_EQ(empty["page"]["total"], 0);
  EXPECT_EQ(empty["page"]["hasMore"], false);

  // The first body differs from p3 only in its revision, 1 instead of 0: zero counts alone do not
  // make a canvas never edited. The second has a nodes member that is an object, not an array.
  // Both must be errors, as an empty list would hide that the nodes could not be read.
  for (const char* project : {R"({"id": "p4", "revision": 1, "itemCount": 0, "edgeCount": 0, "snapshot": {}})",
                              R"({"id": "p4", "snapshot": {"metadata": {"workspaceCanvas": {"nodes": {}}}}})"}) {
    serve_project(json::parse(project));
    ChildResult r = sandbox_.run({"canvas", "nodes", "--project-id", "p4"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tandrel-cli: project response has no supported canvas node collection\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tandrel::test
