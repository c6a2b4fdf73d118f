/*
 * Delivers local files and file groups to the canvas of a fake platform and checks what is
 * refused, sent and recorded. A test writes files into a scratch directory, builds a context with
 * a resolved canvas target and delivers through it. It then compares the returned result with the
 * receipt file the result names and with what the server logged. The group tests add a prepared
 * output directory and a valid manifest, which they edit or send as it is. Where a test expects no
 * request at all, the log is cleared after the context is built.
 */
#include "delivery/local_delivery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "args/option_groups.hpp"
#include "canvas_fixture.hpp"
#include "common/hash.hpp"
#include "delivery/local_operation.hpp"
#include "local/image_codec.hpp"
#include "local/local_image.hpp"
#include "platform/file_lock.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace tandrel::delivery;

// Makes an encoded image of the given size. The pixel value does not matter to the tests; only the
// format and the dimensions do.
std::string image_bytes(local::ImageFormat format, uint32_t w, uint32_t h) {
  local::RgbaImage img(w, h);
  for (auto& b : img.pixels) b = 200;
  auto bytes = local::encode_image(format, img).value();
  return std::string(bytes.begin(), bytes.end());
}

// An empty file and a directory get the same refusal, while a missing file keeps the system's own
// message, so the user can tell a wrong path from unusable content.
TEST(LocalArtifacts, HashRefusesEmptyAndNonRegularFiles) {
  TempDir dir;
  write_file(dir / "empty.bin", "");
  write_file(dir / "data.bin", "hello");
  EXPECT_EQ(hash_local_artifact(dir / "empty.bin").error().full(), "local artifact must be a nonempty regular file");
  EXPECT_EQ(hash_local_artifact(dir.path()).error().full(), "local artifact must be a nonempty regular file");
  EXPECT_EQ(hash_local_artifact(dir / "missing.bin").error().full(), "No such file or directory (os error 2)");
  // Size and digest come back as a pair: "hello" gives 5 bytes and its SHA-256 in hex.
  auto [size, digest] = hash_local_artifact(dir / "data.bin").value();
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(digest, sha256_hex("hello"));
}

// None of these files exist, so the type can come only from the name. The extension is matched
// without regard to case, and an unknown or missing one falls back to the generic binary type.
TEST(LocalArtifacts, MimeTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {{"a.PNG", "image/png"},
                                                       {"a.jpg", "image/jpeg"},
                                                       {"a.webp", "image/webp"},
                                                       {"m.glb", "model/gltf-binary"},
                                                       {"x.unknownext", "application/octet-stream"},
                                                       {"noext", "application/octet-stream"}};
  for (const auto& [path, mime] : cases) EXPECT_EQ(guess_mime_type(path), mime) << path;
}

// Fixture for single files. FileGroups builds on it for manifests.
class LocalDelivery : public CanvasDeliveryFixture {
 protected:
  // Builds a new context on each call, with an API client of its own, the default wait rule and no
  // time seams. It is optional because the delivery functions also accept having no context, which
  // means that nothing is to be delivered.
  std::optional<LocalDeliveryContext> context() {
    args::CanvasArgs canvas{std::string("proj-1"), false};
    CanvasTarget target = resolve_resource_type_target(canvas, api_, {"image"}).value();
    platform::ApiContext api;
    api.client = platform::create_api_client(server_.api_url(), accounts_.access_token()).value();
    return LocalDeliveryContext{std::move(api), std::move(target), WaitRule{}, WaitSeams{}};
  }
  // Reads the receipt from the path given in the result, so the tests see what was stored on disk
  // and not what the call kept in memory. The returned optional is always set.
  std::optional<nlohmann::json> receipt_of(const json& result) {
    return json::parse(read_file(result["receiptPath"].get<std::string>()));
  }
};

// The count is checked first, then the files are read, and only after that may a receipt be
// written or a request sent. Each refusal here has to leave no trace.
TEST_F(LocalDelivery, ArtifactLimitsAreCheckedBeforeAnythingIsWritten) {
  write_file(files_ / "a.png", image_bytes(local::ImageFormat::Png, 2, 2));
  auto ctx = context();
  server_.clear_log();
  const std::string many = "canvas delivery requires 1 to 2000 local artifacts; local files are preserved";
  EXPECT_EQ(deliver_local_files(ctx, {}).error().full(), many);
  // One more than the limit of 2000. The same path is repeated, so the limit counts entries and
  // not different files.
  std::vector<LocalFile> files(2001, LocalFile{(files_ / "a.png").string(), "image"});
  EXPECT_EQ(deliver_local_files(ctx, files).error().full(), many);
  ordered_json group = {{"files", ordered_json::array()}};
  // Groups have a higher limit, 4096, and this is one above it. The group's own file list is
  // empty, but the count of the artifacts is what gets reported.
  std::vector<LocalFile> group_files(4097, LocalFile{(files_ / "a.png").string(), "file"});
  EXPECT_EQ(deliver_local_artifacts(ctx, group_files, group).error().full(),
            "canvas delivery requires 1 to 4096 local artifacts; local files are preserved");
  // Without a context the call succeeds with an empty value, even for the list that was too long
  // above: when nothing is to be delivered, the limits do not apply.
  EXPECT_FALSE(deliver_local_files(std::nullopt, files).value());
  EXPECT_EQ(deliver_local_files(ctx, {LocalFile{(files_ / "gone.png").string(), "image"}}).error().full(),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(deliveries()));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LocalDelivery, ImagesAreMeasuredByContentAndTypedByExtension) {
  // JPEG bytes under a .png name: measured as JPEG, announced as image/png.
  write_file(files_ / "odd.png", image_bytes(local::ImageFormat::Jpeg, 5, 3));
  // The first value() unwraps the result and the second the optional, which is set because a
  // context was given.
  json result = deliver_local_files(context(), {LocalFile{(files_ / "odd.png").string(), "image"}}).value().value();
  json artifact = (*receipt_of(result))["localArtifacts"]["files"][0];
  EXPECT_EQ(artifact["metadata"], json({{"width", 5}, {"height", 3}}));
  EXPECT_EQ(artifact["mime"], "image/png");
  EXPECT_EQ(result["delivery"]["status"], "delivered");

  // Two runs over the same file are two operations.
  json second = deliver_local_files(context(), {LocalFile{(files_ / "odd.png").string(), "image"}}).value().value();
  EXPECT_NE(second["operationId"], result["operationId"]);
}

// The fake keeps the attachment pending for good, so the wait can end only by running out of time,
// and the error has to name the operation to query or retry.
TEST_F(LocalDelivery, WaitingPollsUntilTheTimeOutAndThenFails) {
  write_file(files_ / "a.png", image_bytes(local::ImageFormat::Png, 2, 2));
  canvas_.set_default_status("pending");
  FakeTime time;
  auto ctx = context();
  // Polls every second for at most 3.5 seconds. The last sleep is cut to the half second that is
  // left, so the limit is not overrun.
  ctx->rule = WaitRule{true, std::chrono::seconds(1), std::chrono::milliseconds(3500)};
  ctx->seams = WaitSeams{&time, &time};
  auto r = deliver_local_files(ctx, {LocalFile{(files_ / "a.png").string(), "image"}});
  ASSERT_FALSE(r.ok());
  const std::string message = r.error().full();
  // rfind with position 0 is a test for the start of the text. The rest holds the operation ID,
  // which changes on each run.
  EXPECT_EQ(message.rfind("canvas delivery is \"pending\"; query/retry operation \"delivery-", 0), 0u) << message;
  EXPECT_EQ(time.sleeps(), 4);  // 1 + 1 + 1 + 0.5 seconds
  std::size_t polls = 0;
  for (const auto& req : server_.requests()) {
    polls += req.method == "GET" && req.path.find("/canvas/attachments/local-") != std::string::npos;
  }
  // One poll before each of the 4 sleeps and one after the last, at 0, 1, 2, 3 and 3.5 seconds.
  EXPECT_EQ(polls, 5u);
}

// Plays a running delivery by holding its work lock and shows that a query for the same operation
// sends nothing until the lock is free.
TEST_F(LocalDelivery, AQueryWaitsForTheWorkLockOfARunningDelivery) {
  write_file(files_ / "a.png", image_bytes(local::ImageFormat::Png, 2, 2));
  json result = deliver_local_files(context(), {LocalFile{(files_ / "a.png").string(), "image"}}).value().value();
  const fs::path receipt = result["receiptPath"].get<std::string>();
  const std::string op = result["operationId"];
  // The work path is made from the operation ID and lies next to the receipt. Locking it creates a
  // file with .lock added to that name, so this has to match the path the delivery code uses.
  const fs::path work = receipt.parent_path() / (op + ".local-work");
  auto held = platform::lock_file_for_update(work).value();
  EXPECT_TRUE(fs::exists(receipt.parent_path() / (op + ".local-work.lock")));

  server_.clear_log();
  PersistedOperation operation{"proj-1", op, receipt};
  // Starts out as an error, so the check at the end fails if the thread never stored an answer.
  Result<json> queried = Error("not run");
  // The thread writes to queried and reads operation by reference, so neither may be touched or go
  // out of scope before the join.
  std::thread query([&] { queried = upload_local_artifacts(api_, operation, false, WaitRule{}); });
  // Real time, not fake: it gives the thread a chance to reach the lock, so that a query that
  // ignored it would show up in the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server_.requests().empty());  // still waiting for the lock
  // The lock must be released before the join. The other way round, the thread would wait for the
  // lock and the test for the thread.
  held.release();
  query.join();
  ASSERT_TRUE(queried.ok()) << queried.error().full();
  EXPECT_EQ((*queried)["delivery"]["status"], "delivered");
}

// Adds an output directory with an image in a subfolder, a JSON file and a binary file, matching
// the three members of group().
class FileGroups : public LocalDelivery {
 protected:
  void SetUp() override {
    LocalDelivery::SetUp();
    fs::create_directories(files_ / "out" / "frames");
    write_file(files_ / "out" / "anim.json", R"({"frames":2})");
    write_file(files_ / "out" / "frames" / "f1.png", image_bytes(local::ImageFormat::Png, 4, 4));
    write_file(files_ / "out" / "data.bin", "bin");
  }
  // A valid manifest for the files from SetUp. Some of it is there to be changed on the way: the
  // "stale" resource ID must be replaced by the uploaded one, provenance must be dropped, and
  // data.bin has no type, so one must be filled in.
  ordered_json group() const {
    return ordered_json::parse(R"({"schemaVersion":1,"kind":"animation","entryPath":"frames/f1.png",
      "provenance":{"tool":"x"},"animation":{"fps":12},
      "files":[{"path":"frames/f1.png","role":"frame","resourceId":"stale"},
               {"path":"anim.json","role":"manifest","mimeType":"application/json","dependencies":["frames/f1.png"]},
               {"path":"data.bin","role":"data"}]})");
  }
  // Returns the error text, or an empty string if the group was accepted, so a manifest that gets
  // through by mistake fails the comparison with its expected error.
  std::string refusal(ordered_json g) {
    auto r = validate_file_group(context(), files_ / "out", std::move(g));
    return r ? "" : r.error().full();
  }
};

// All three files are uploaded as resources, but the canvas gets a single attachment: the entry's,
// whose accept body describes the entire group.
TEST_F(FileGroups, OneAcceptThroughTheEntryWithEveryMembersResource) {
  // Without a context the call returns before it looks at the directory, so even a missing one is
  // no error.
  EXPECT_FALSE(validate_file_group(std::nullopt, files_ / "missing", group()).value());
  auto delivered = validate_file_group(context(), files_ / "out", group());
  ASSERT_TRUE(delivered.ok()) << delivered.error().full();
  json result = delivered.value().value();

  json saved = *receipt_of(result);
  // The artifacts keep the manifest's order, so index 0 is the entry, 1 is anim.json and 2 is
  // data.bin. The checks below rely on that.
  const json& artifacts = saved["localArtifacts"]["files"];
  ASSERT_EQ(artifacts.size(), 3u);
  EXPECT_EQ(artifacts[0]["kind"], "image");  // an animation's entry
  EXPECT_EQ(artifacts[0]["metadata"], json({{"width", 4}, {"height", 4}}));
  EXPECT_EQ(artifacts[1]["kind"], "file");
  EXPECT_EQ(artifacts[1]["mime"], "application/json");
  EXPECT_EQ(artifacts[2]["kind"], "file");
  EXPECT_FALSE(saved["localArtifacts"]["fileGroup"].contains("provenance"));

  // The attachment is looked up by the entry's operation ID, and the size of 1 shows that the
  // other two members got none of their own.
  const std::string entry_op = artifacts[0]["operationId"];
  auto attachments = canvas_.attachments();
  ASSERT_EQ(attachments.size(), 1u);
  const json& body = attachments.at(entry_op).accepts.at(0);
  ASSERT_EQ(body["fileGroup"]["files"].size(), 3u);
  // Each member sent must match the artifact stored at the same index. For member 0 this also
  // proves that "stale" was replaced.
  for (std::size_t j = 0; j < 3; ++j) {
    const json& m = body["fileGroup"]["files"][j];
    EXPECT_EQ(m["resourceId"], artifacts[j]["resourceId"]);
    EXPECT_EQ(m["sha256"], artifacts[j]["sha256"]);
    EXPECT_EQ(m["mimeType"], artifacts[j]["mime"]);
  }
  EXPECT_EQ(body["fileGroup"]["files"][2]["mimeType"], "application/octet-stream");
  EXPECT_EQ(body["fileGroup"]["animation"], json({{"fps", 12}}));
  for (const json& a : artifacts) EXPECT_TRUE(a["admitted"].get<bool>());

  ASSERT_EQ(result["items"].size(), 3u);
  EXPECT_EQ(result["items"][0]["operationId"], entry_op);
  // Only the two files that travel with the entry are marked as group members.
  EXPECT_FALSE(result["items"][0].contains("groupMember"));
  EXPECT_EQ(result["items"][1]["groupMember"], true);
  EXPECT_EQ(result["items"][2]["groupMember"], true);
  EXPECT_EQ(result["delivery"]["resourceIds"].size(), 3u);
  // The status is asked for once, for the entry, because one attachment stands for the entire
  // group.
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1/canvas/attachments/" + entry_op), 1u);
}

// Each case makes one change to a valid manifest, so the error can come only from that change. All
// of them must be refused before a receipt is written or an upload starts.
TEST_F(FileGroups, ManifestRefusals) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> edit;
    std::string error;
  };
  fs::create_directories(files_ / "outside");
  write_file(files_ / "outside" / "x.png", "x");
  // The link lies inside the output directory but points outside it, so the path text looks
  // harmless and only resolving it shows the escape.
  fs::create_symlink(files_ / "outside" / "x.png", files_ / "out" / "link.png");
  fs::create_directories(files_ / "out" / "Frames");
  // This file really exists, so the case duplicate is refused because its path equals
  // frames/f1.png when case is ignored, and not because the file is missing.
  write_file(files_ / "out" / "Frames" / "F1.png", "y");
  const Case cases[] = {
      {"version", [](ordered_json& g) { g["schemaVersion"] = 2; }, "unsupported local file-group manifest"},
      {"kind", [](ordered_json& g) { g["kind"] = "video"; }, "unsupported local file-group manifest"},
      {"entryPath", [](ordered_json& g) { g.erase("entryPath"); }, "file group missing entryPath"},
      {"files", [](ordered_json& g) { g["files"] = ordered_json::object(); }, "file group missing files"},
      {"path", [](ordered_json& g) { g["files"][1].erase("path"); }, "file group member missing path"},
      {"case duplicate",
       [](ordered_json& g) {
         g["files"].push_back({{"path", "Frames/F1.png"}, {"role", "frame"}});
       },
       "duplicate file group path"},
      {"unsafe", [](ordered_json& g) { g["files"][2]["path"] = "../data.bin"; },
       "unsafe or nonportable file-group path ../data.bin"},
      {"symlink escape", [](ordered_json& g) { g["files"][2]["path"] = "link.png"; },
       "file group member escapes output directory"},
      {"missing file", [](ordered_json& g) { g["files"][2]["path"] = "nope.bin"; },
       "No such file or directory (os error 2)"},
      {"role", [](ordered_json& g) { g["files"][2]["role"] = ""; }, "file group member missing role"},
      {"no entry", [](ordered_json& g) { g["entryPath"] = "other.json"; }, "file group entry does not exist"},
      {"empty", [](ordered_json& g) { g["files"] = ordered_json::array(); }, "file group entry does not exist"},
      {"deps list", [](ordered_json& g) { g["files"][1]["dependencies"] = "frames/f1.png"; },
       "dependencies must be a list"},
      {"dep type", [](ordered_json& g) { g["files"][1]["dependencies"] = {1}; }, "dependency must be a path"},
      {"dep self", [](ordered_json& g) { g["files"][1]["dependencies"] = {"anim.json"}; },
       "file group dependency is missing or self-referencing"},
      {"dep missing", [](ordered_json& g) { g["files"][1]["dependencies"] = {"gone.png"}; },
       "file group dependency is missing or self-referencing"},
  };
  server_.clear_log();
  for (const auto& c : cases) {
    // A fresh manifest for each case, so edits do not add up.
    ordered_json g = group();
    c.edit(g);
    EXPECT_EQ(refusal(std::move(g)), c.error) << c.name;
  }
  EXPECT_FALSE(fs::exists(deliveries()));
  EXPECT_EQ(server_.count("POST", "/api/v1/resources/chunk-uploads"), 0u);
}

// Local commands work through a session, which takes the directory and the manifest as text. The
// support check is a separate call, so a command can ask before it starts a conversion.
TEST_F(FileGroups, LocalCommandSessionsDeliverGroups) {
  auto session = local_delivery_session(context()).value();
  ASSERT_TRUE(session->require_file_groups().ok());
  json result = session->deliver_file_group((files_ / "out").string(), group().dump()).value();
  EXPECT_EQ(result["items"].size(), 3u);
  // Text that is not JSON gives one short fixed message, without the parser's details.
  EXPECT_EQ(session->deliver_file_group((files_ / "out").string(), "{").error().full(), "invalid file group");

  // Turns off only the group capability. The second session is built after the change, so that it
  // works with the new setting.
  json caps = canvas_.default_capabilities();
  caps["localFileGroups"] = false;
  canvas_.set_capabilities(caps);
  auto refusing = local_delivery_session(context()).value();
  EXPECT_EQ(refusing->require_file_groups().error().full(),
            "API does not support local file-group delivery; no conversion or upload was started");
}

// The entry's kind follows the kind of the group: model3d here, image for the animation above. The
// other member stays a plain file.
TEST_F(FileGroups, ModelGroupsTypeTheirEntryAsModel) {
  write_file(files_ / "out" / "model.glb", "glTF-bytes");
  ordered_json g = ordered_json::parse(R"({"schemaVersion":1,"kind":"model3d","entryPath":"model.glb",
      "files":[{"path":"model.glb","role":"model"},{"path":"data.bin","role":"buffer"}]})");
  json result = validate_file_group(context(), files_ / "out", g).value().value();
  json artifacts = (*receipt_of(result))["localArtifacts"]["files"];
  EXPECT_EQ(artifacts[0]["kind"], "model3d");
  EXPECT_EQ(artifacts[0]["mime"], "model/gltf-binary");
  // Width and height are recorded for images only, so a model entry has no metadata.
  EXPECT_FALSE(artifacts[0].contains("metadata"));
  EXPECT_EQ(artifacts[1]["kind"], "file");

  json caps = canvas_.default_capabilities();
  caps["localFileGroups"] = false;
  canvas_.set_capabilities(caps);
  // The capability is checked here too and not just in the session, with the same message. The
  // manifest was passed as a copy the first time, so g can be used again.
  EXPECT_EQ(validate_file_group(context(), files_ / "out", g).error().full(),
            "API does not support local file-group delivery; no conversion or upload was started");
}

}  // namespace
}  // namespace tandrel::test
