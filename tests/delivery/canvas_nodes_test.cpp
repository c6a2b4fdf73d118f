// The node collection of a project answer: the saved canvas nodes, the empty list of a canvas that
// was never edited, and a refusal (never a throw) for every other shape.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "delivery/canvas_nodes.hpp"

namespace tandrel::delivery {
namespace {

using json = nlohmann::json;

TEST(CanvasNodeCollection, SavedNodesNeverEditedAndRefusedShapes) {
  struct Case {
    const char* project;
    std::optional<const char*> nodes;  // unset: refused
  };
  const Case cases[] = {
      {R"({"revision": 4, "snapshot": {"metadata": {"workspaceCanvas": {"nodes": [{"id": "a"}, 1]}}}})",
       R"([{"id": "a"}, 1])"},
      // Saved nodes win over the never-edited counts.
      {R"({"revision": 0, "itemCount": 0, "edgeCount": 0,
           "snapshot": {"metadata": {"workspaceCanvas": {"nodes": []}}}})",
       "[]"},
      {R"({"revision": 0, "itemCount": 0, "edgeCount": 0, "snapshot": {}})", "[]"},
      // The never-edited form needs every count, as an integer 0, and an empty snapshot.
      {R"({"revision": 0, "itemCount": 0, "snapshot": {}})", std::nullopt},
      {R"({"revision": 0, "itemCount": 0, "edgeCount": 0.0, "snapshot": {}})", std::nullopt},
      {R"({"revision": 0, "itemCount": 0, "edgeCount": "0", "snapshot": {}})", std::nullopt},
      {R"({"revision": 0, "itemCount": 0, "edgeCount": 0, "snapshot": {"metadata": {}}})", std::nullopt},
      {R"({"revision": 0, "itemCount": 0, "edgeCount": 0})", std::nullopt},
      {R"({"revision": 0, "itemCount": 0, "edgeCount": 0, "snapshot": []})", std::nullopt},
      // A step of the path that is not an object is simply not there.
      {R"({"snapshot": [1, 2]})", std::nullopt},
      {R"({"snapshot": {"metadata": "text"}})", std::nullopt},
      {R"({"snapshot": {"metadata": {"workspaceCanvas": {"nodes": {"a": 1}}}}})", std::nullopt},
      {R"([{"snapshot": {}}])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<json> nodes = canvas_node_collection(json::parse(c.project));
    if (c.nodes) {
      ASSERT_TRUE(nodes) << c.project << ": " << nodes.error().full();
      EXPECT_EQ(*nodes, json::parse(*c.nodes)) << c.project;
    } else {
      ASSERT_FALSE(nodes) << c.project;
      EXPECT_EQ(nodes.error().full(), "project response has no supported canvas node collection") << c.project;
    }
  }
}

}  // namespace
}  // namespace tandrel::delivery
