// The batch manifest under file-system faults: whichever call fails while the manifest is written
// or rewritten, it is absent or a whole version, nothing temporary stays beside it, and the error
// names the file and the cause.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "local/batch.hpp"
#include "local/image_fixtures.hpp"
#include "support/fault_ops.hpp"

namespace tandrel::local {
namespace {

namespace fs = std::filesystem;
using test::FsCall;

// A batch of two items run by a stand-in child that succeeds and prints an empty JSON object.
class BatchScene : public test::FaultScene {
 public:
  BatchScene() {
    testing::write_bytes(dir_.file("a.png"), encode_png(testing::pattern_image(4, 4)).value());
    const std::string plan = R"({"operation": {"type": "auto-crop"}, "files": [{"file": "a.png"}, {"file": "a.png"}]})";
    testing::write_bytes(dir_.file("plan.json"), std::vector<uint8_t>(plan.begin(), plan.end()));
    const std::string script = "#!/bin/sh\necho '{}'\n";
    testing::write_bytes(dir_.file("child.sh"), std::vector<uint8_t>(script.begin(), script.end()));
    EXPECT_EQ(::chmod(dir_.file("child.sh").c_str(), 0755), 0);
    options_.plan = dir_.file("plan.json");
    options_.output_dir = dir_.file("out");
    options_.canvas.no_attach = true;
    runtime_.delivery.no_attach = true;
    runtime_.executable = dir_.file("child.sh");
  }

  std::vector<test::StateFile> state_files() const override { return {{dir_.file("out/manifest.json")}}; }

  Status run() override {
    TRY(run_image_batch(options_, runtime_));
    return ok_status();
  }

  void check_error(FsCall call, const std::string& text) const override {
    const std::string cause = test::fault_cause_text(call);
    const std::string manifest = fs::weakly_canonical(dir_.file("out")).string() + "/manifest.json";
    if (text == "batch has failures; inspect " + manifest + "; no automatic retry") {
      // A failed item: its log could not be made, and the manifest says so.
      auto m = nlohmann::json::parse(testing::read_bytes(manifest));
      bool recorded = false;
      for (const auto& item : m["items"]) recorded |= item.value("error", "").ends_with(cause);
      EXPECT_TRUE(recorded) << m.dump();
      return;
    }
    EXPECT_TRUE(text.ends_with(cause)) << text;
    // Once the directory exists a second run stops at it, so every later failure names a file.
    if (fs::exists(dir_.file("out"))) {
      EXPECT_NE(text.find(dir_.file("out")), std::string::npos) << text;
    }
  }

 private:
  testing::TempDir dir_;
  args::image::BatchArgs options_;
  BatchRuntime runtime_;
};

TEST(BatchFaults, TheManifestStaysWhole) {
  test::expect_faults_leave_state_whole([] { return std::make_unique<BatchScene>(); });
}

}  // namespace
}  // namespace tandrel::local
