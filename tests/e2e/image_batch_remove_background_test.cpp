// Remove-background items of `image batch` run by the packaged binary against the fake platform:
// the batch uploads each input (reusing an identical one), and every child runs the server tool on
// its resource and delivers its own result into the canvas.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "image_tools_fixture.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class BatchRemoveBackground : public ImageToolsFixture {
 protected:
  void SetUp() override {
    ImageToolsFixture::SetUp();
    // Children poll at the default interval: tool tasks that are done at once keep the test short.
    generation_.plan_tool_runs({{"succeeded"}, {"cut.png"}});
    fs::create_directories(sandbox_.work_dir() / "in");
    write_file(sandbox_.work_dir() / "in" / "a.png", png_);
    write_file(sandbox_.work_dir() / "in" / "b.png", png_);
    write_file(sandbox_.work_dir() / "in" / "plan.json",
               R"({"operation": {"type": "remove-background"},
                   "files": [{"file": "a.png"}, {"file": "b.png", "name": "second.png"}]})");
  }
};

TEST_F(BatchRemoveBackground, ChildrenRunTheToolOnTheUploadedInputs) {
  ChildResult r = run({"batch", "--plan", "in/plan.json", "--output-dir", "cut", "--project-id", "proj-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const fs::path root = fs::canonical(sandbox_.work_dir() / "cut");
  json manifest = json::parse(read_file(root / "manifest.json"));
  EXPECT_EQ(json::parse(r.out), manifest);
  EXPECT_EQ(manifest["status"], "completed");
  EXPECT_FALSE(manifest.contains("canvas"));  // every child delivered its own result

  // Two identical inputs: one upload, reused for the second item.
  EXPECT_EQ(server_.count("POST", "/api/v1/resources/upload"), 1u);
  const auto runs = generation_.tool_runs();
  ASSERT_EQ(runs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const json& item = manifest["items"][i];
    EXPECT_EQ(item["status"], "completed") << read_file(item.value("stderr", ""));
    EXPECT_EQ(item["resourceId"], "img-1");
    EXPECT_EQ(item["taskId"], "tool-task-" + std::to_string(i + 1));
    EXPECT_EQ(item["canvas"]["delivery"]["status"], "delivered");
    EXPECT_EQ(runs[i].second["resourceId"], "img-1");
    EXPECT_EQ(runs[i].second["projectId"], "proj-1");
    EXPECT_EQ(read_file(item["output"].get<std::string>()), png_);
  }
  EXPECT_EQ(manifest["items"][1]["output"], (root / "second.png").string());
}

TEST_F(BatchRemoveBackground, ACanvasThatRefusesTheToolCreatesNothing) {
  canvas_.set_capabilities(canvas_.default_capabilities());
  ChildResult r = run({"batch", "--plan", "in/plan.json", "--output-dir", "cut", "--project-id", "proj-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "tandrel-cli: API does not support image.remove_background_corvane canvas delivery; no task was created\n");
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "cut"));
  EXPECT_EQ(server_.count("POST", "/api/v1/resources/upload"), 0u);

  // Without a canvas the children run with --no-attach and nothing is delivered.
  ChildResult bare = run({"batch", "--plan", "in/plan.json", "--output-dir", "bare", "--no-attach"});
  ASSERT_EQ(bare.exit_code, 0) << bare.err << bare.out;
  json manifest = json::parse(bare.out);
  EXPECT_EQ(manifest["items"][0]["taskId"], "tool-task-1");
  EXPECT_FALSE(manifest["items"][0].contains("canvas"));
  EXPECT_FALSE(generation_.tool_runs().at(0).second.contains("canvasDelivery"));
}

}  // namespace
}  // namespace tandrel::test
