// `image compose-sequence` delivering its sheet and sidecar to the canvas as one animation file
// group, run by the packaged binary against the fake platform.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "local/image_codec.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Drives compose-sequence through login, a refused delivery and an accepted one, then compares
// what the fake canvas received with the files on disk. The server comes first because the
// accounts, the canvas and the sandbox's API address all depend on it. The project must be
// registered and the login must succeed before composing, since delivery needs an active account.
// The frames are 6x5 images whose bytes count up from a shade, so the two differ.
void write_frame(const fs::path& path, uint8_t shade) {
  local::RgbaImage img(6, 5);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(shade + i);
  auto png = local::encode_png(img).value();
  write_file(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

TEST(LocalToolsComposeDelivery, SheetAndSidecarGoToTheCanvasAsOneAnimationGroup) {
  FakeServer server;
  FakeAccounts accounts{server};
  FakeCanvas canvas{server, "proj-1"};
  CliSandbox sandbox{server.api_url()};
  fs::create_directories(sandbox.work_dir());
  accounts.add_project({"proj-1", "Game"});
  ChildResult login = sandbox.run({"login", "--phone", "+8613900000000"}, std::string("246810\n"));
  ASSERT_EQ(login.exit_code, 0) << login.err;
  write_frame(sandbox.work_dir() / "a.png", 10);
  write_frame(sandbox.work_dir() / "b.png", 90);
  write_file(sandbox.work_dir() / "plan.json",
             R"({"frames": [{"file": "a.png", "durationMs": 50}, {"file": "b.png", "durationMs": 70}]})");

  // A canvas that refuses file groups ends the command before anything is written or uploaded.
  json refusing = canvas.default_capabilities();
  refusing["localFileGroups"] = false;
  canvas.set_capabilities(refusing);
  ChildResult r = sandbox.run({"image", "compose-sequence", "--plan", "plan.json", "--output", "out/walk.png",
                               "--project-id", "proj-1", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.err.find("file-group delivery"), std::string::npos) << r.err;
  // Both the sheet and its sidecar are checked, as either one alone would be a partial result.
  EXPECT_FALSE(fs::exists(sandbox.work_dir() / "out/walk.png"));
  EXPECT_FALSE(fs::exists(sandbox.work_dir() / "out/walk.json"));
  EXPECT_TRUE(canvas.uploads().empty());

  canvas.set_capabilities(canvas.default_capabilities());
  // The arguments are the same as in the refused run, so only the restored capabilities can
  // account for the different outcome.
  r = sandbox.run({"image", "compose-sequence", "--plan", "plan.json", "--output", "out/walk.png", "--project-id",
                   "proj-1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The bytes on disk are the reference for the rest of the test: uploads and hashes are compared
  // with them.
  const std::string sheet = read_file(sandbox.work_dir() / "out/walk.png");
  const std::string sidecar = read_file(sandbox.work_dir() / "out/walk.json");
  // The sidecar on disk never carries the canvas status.
  EXPECT_FALSE(json::parse(sidecar).contains("canvas"));

  std::map<std::string, std::string> sent;       // file name -> uploaded bytes
  std::map<std::string, std::string> resources;  // file name -> resource ID
  for (const auto& [id, up] : canvas.uploads()) {
    // The assertion guards the dereferences below and fails the test if an upload never became a
    // resource.
    ASSERT_TRUE(up.resource_id) << id;
    const std::string name = up.init["fileName"].get<std::string>();
    sent[name] = canvas.resource_bytes(*up.resource_id);
    resources[name] = *up.resource_id;
  }
  // Comparing whole maps catches a missing file, an extra name and changed bytes at once. It is an
  // ASSERT because the lookups by name further down would otherwise add empty entries.
  ASSERT_EQ(sent, (std::map<std::string, std::string>{{"walk.png", sheet}, {"walk.json", sidecar}}));

  // The group is accepted once, through its entry, and names both members with their hashes.
  std::vector<json> accepts;
  // Accepts are gathered across all attachments before counting, so a second accept under a
  // different operation would fail the test too.
  for (const auto& [op, a] : canvas.attachments()) accepts.insert(accepts.end(), a.accepts.begin(), a.accepts.end());
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0]["resourceId"], resources["walk.png"]);
  // In these initializer lists a list of pairs that start with a string becomes a JSON object,
  // while the single-name dependencies list stays an array. Only the sheet declares a dependency,
  // pointing from the entry to its sidecar. The hashes are computed from the local bytes, not
  // taken from the command's report.
  EXPECT_EQ(accepts[0]["fileGroup"], json({{"schemaVersion", 1},
                                           {"kind", "animation"},
                                           {"entryPath", "walk.png"},
                                           {"files",
                                            {{{"path", "walk.png"},
                                              {"role", "spritesheet"},
                                              {"mimeType", "image/png"},
                                              {"dependencies", {"walk.json"}},
                                              {"resourceId", resources["walk.png"]},
                                              {"sha256", sha256_hex(sheet)}},
                                             {{"path", "walk.json"},
                                              {"role", "manifest"},
                                              {"mimeType", "application/json"},
                                              {"resourceId", resources["walk.json"]},
                                              {"sha256", sha256_hex(sidecar)}}}}}));

  json printed = json::parse(r.out);
  EXPECT_EQ(printed["frames"].size(), 2u);
  // The delivery status belongs to the printed report alone, which is why the sidecar was checked
  // above for having no canvas key.
  EXPECT_EQ(printed["canvas"]["delivery"]["status"], "delivered") << r.out;
  EXPECT_NE(r.err.find("Local artifacts canvas delivery proj-1: \"delivered\""), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tandrel::test
