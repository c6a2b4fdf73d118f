// Local image commands delivering their outputs to the canvas by chunked upload, run by the
// packaged binary against the fake platform: capabilities, the local receipt, the upload session
// and its parts, completion, acceptance and attachment status; and resuming a broken delivery
// with `canvas operation retry` without sending a part twice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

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

// Noise compresses badly, so the PNG spans several upload parts.
void write_noise_png(const fs::path& path, uint32_t w, uint32_t h) {
  local::RgbaImage img(w, h);
  // The fixed seed gives the same pixels, and so the same part counts, on every run.
  std::mt19937 rng(7);
  for (auto& b : img.pixels) b = static_cast<uint8_t>(rng());
  auto png = local::encode_png(img).value();
  // The view carries its length, so zero bytes within the PNG do not cut the file short.
  write_file(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

// Takes the id from the first "Canvas operation: " line: "Canvas operation: ab\n" gives "ab".
// Without the tag the result is empty, which callers assert against. With no newline after it, the
// length is so large that substr stops at the end of the text.
std::string operation_of(const std::string& err) {
  const std::string tag = "Canvas operation: ";
  auto at = err.find(tag);
  if (at == std::string::npos) return {};
  return err.substr(at + tag.size(), err.find('\n', at) - at - tag.size());
}

// A logged-in command line, one project and a fake canvas that keeps the uploads and attachments
// it receives, so tests can compare them with the receipt on disk.
class LocalDeliveryFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    accounts_.add_project({"proj-1", "Game"});
    // Logs in through the program itself, with the code on standard input, so the session and the
    // user id behind the receipt path come from a real login.
    ChildResult login = sandbox_.run({"login", "--phone", "+8613900000000"}, std::string("246810\n"));
    // A fatal failure in SetUp keeps the test body from running without a session.
    ASSERT_EQ(login.exit_code, 0) << login.err;
    write_noise_png(work("noise.png"), 24, 24);
    // Small parts, so that even the 20 by 20 crop of the noise needs more than one.
    canvas_.set_chunk_size(1000);
    // Drops the login requests, so later counts concern only the commands under test.
    server_.clear_log();
  }
  fs::path work(const std::string& name) const { return sandbox_.work_dir() / name; }
  // Receipts are kept apart by server and by user, both as digests, with the operation id as the
  // file name.
  fs::path receipt(const std::string& op) const {
    return sandbox_.config_dir() / "deliveries" / sha256_hex(server_.api_url()) / sha256_hex("user-1") / (op + ".json");
  }
  json receipt_json(const std::string& op) const { return json::parse(read_file(receipt(op))); }
  // The usual delivery of these tests: a 20 by 20 crop to out.png with JSON output. It does not
  // pass --wait.
  ChildResult crop() const {
    return sandbox_.run({"image", "crop", "--file", "noise.png", "--x", "0", "--y", "0", "--width", "20", "--height",
                         "20", "--output", "out.png", "--project-id", "proj-1", "--json"});
  }
  // Counts by path prefix, unlike the server's own count. "/" matches every path, and a trailing
  // slash leaves out the collection itself: "chunk-uploads/" counts parts and completions but not
  // the creation of a session.
  std::size_t count(const std::string& method, const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == method && r.path.rfind(prefix, 0) == 0;
    return n;
  }

  // Comes before the fakes and the sandbox, which take it or its address when they are
  // constructed.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(LocalDeliveryFlow, CropUploadsInPartsAndAttaches) {
  ChildResult r = crop();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string op = operation_of(r.err);
  ASSERT_FALSE(op.empty()) << r.err;
  EXPECT_NE(r.err.find("Local artifacts canvas delivery proj-1: \"delivered\"; recover with canvas operation get "
                       "--operation-id " +
                       op + "\n"),
            std::string::npos)
      << r.err;

  const std::string bytes = read_file(work("out.png"));
  // Rounds up to whole parts of 1000 bytes: 2000 bytes give 2 parts and 2001 give 3.
  const std::uint64_t parts = (bytes.size() + 999) / 1000;
  // With a single part the test would say nothing about splitting.
  ASSERT_GE(parts, 2u);
  auto uploads = canvas_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& up = uploads.begin()->second;
  // The session is opened with the full size, so the output must be finished before the upload
  // begins.
  EXPECT_EQ(up.init, json({{"fileName", "out.png"},
                           {"mimeType", "image/png"},
                           {"type", "image"},
                           {"sizeBytes", bytes.size()},
                           {"source", "canvas"},
                           {"destination", "uploads"}}));
  // As many part requests as parts: none was sent twice.
  EXPECT_EQ(up.part_order.size(), parts);
  ASSERT_TRUE(up.complete);
  json expected_parts = json::array();
  // Part numbers start at 1, not 0.
  for (std::uint64_t n = 1; n <= parts; ++n) expected_parts.push_back(n);
  EXPECT_EQ((*up.complete)["parts"], expected_parts);
  EXPECT_EQ((*up.complete)["sha256"], sha256_hex(bytes));
  // The size of the crop, not of the 24 by 24 source.
  EXPECT_EQ((*up.complete)["metadata"], json({{"width", 20}, {"height", 20}}));
  EXPECT_EQ(canvas_.resource_bytes(*up.resource_id), bytes);

  json saved = receipt_json(op);
  EXPECT_EQ(saved["kind"], "local");
  const json& artifact = saved["localArtifacts"]["files"][0];
  // The id of a file's own operation comes from the parent id and the file's index, here ":0".
  // Because it can be computed again, a retry repeats the accept under the same id.
  const std::string artifact_op = "local-" + sha256_hex(op + ":0").substr(0, 48);
  EXPECT_EQ(artifact["operationId"], artifact_op);
  // The receipt stores the resolved path rather than "out.png" as typed.
  EXPECT_EQ(artifact["path"], fs::canonical(work("out.png")).string());
  EXPECT_EQ(artifact["uploadedParts"], parts);
  // Stays true after completion; it is the resource id that tells a finished upload from one whose
  // answer is unknown.
  EXPECT_EQ(artifact["completing"], true);
  EXPECT_EQ(artifact["resourceId"], *up.resource_id);
  EXPECT_EQ(artifact["admitted"], true);
  auto attachments = canvas_.attachments();
  ASSERT_EQ(attachments.at(artifact_op).accepts.size(), 1u);
  EXPECT_EQ(attachments.at(artifact_op).accepts[0],
            json({{"operationId", artifact_op}, {"resourceId", *up.resource_id}}));

  json printed = json::parse(r.out);
  const json& delivery = printed["canvas"];
  EXPECT_EQ(delivery["operationId"], op);
  EXPECT_EQ(delivery["receiptPath"], receipt(op).string());
  EXPECT_EQ(delivery["delivery"]["status"], "delivered");
  EXPECT_EQ(delivery["delivery"]["resourceIds"], json::array({*up.resource_id}));
  // The command ran locally, so the report says outright that there is nothing to bill.
  EXPECT_EQ(delivery["billing"], json({{"status", "not_applicable"}}));
  EXPECT_EQ(delivery["items"][0]["operationId"], artifact_op);
}

TEST_F(LocalDeliveryFlow, GridSplitDeliversEveryTileAndRecordsItInTheManifest) {
  ChildResult r = sandbox_.run({"image", "grid-split", "--file", "noise.png", "--rows", "2", "--columns", "2",
                                "--output-dir", "tiles", "--project-id", "proj-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json manifest = json::parse(read_file(work("tiles/manifest.json")));
  // Two rows by two columns make four tiles. The manifest holds the delivery outcome, so its final
  // content is written after the canvas has answered.
  ASSERT_EQ(manifest["canvas"]["items"].size(), 4u);
  EXPECT_EQ(manifest["canvas"]["delivery"]["status"], "delivered");
  EXPECT_EQ(manifest["canvas"]["delivery"]["nodeIds"].size(), 4u);
  EXPECT_EQ(canvas_.uploads().size(), 4u);
  EXPECT_EQ(canvas_.attachments().size(), 4u);
}

TEST_F(LocalDeliveryFlow, EveryLocalImageCommandDeliversItsOutputs) {
  // A command line without the canvas options, which the loop adds, and the number of files it
  // should deliver.
  struct Case {
    std::vector<std::string> args;
    std::size_t files;
  };
  const Case cases[] = {
      {{"image", "resize", "--file", "noise.png", "--width", "12", "--height", "12", "--output", "r.png"}, 1},
      {{"image", "nine-slice", "--file", "noise.png", "--width", "30", "--height", "30", "--left", "2", "--right", "2",
        "--top", "2", "--bottom", "2", "--output", "n.png"},
       1},
      {{"image", "trim-alpha", "--file", "noise.png", "--output", "t.png"}, 1},
      {{"image", "auto-split", "--file", "noise.png", "--output-dir", "regions"}, 1},
  };
  // The fake keeps uploads from earlier rows, so the expected number is a running total.
  std::size_t uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--project-id", "proj-1", "--wait", "--poll-interval", "10ms"});
    ChildResult r = sandbox_.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    uploads += c.files;
    EXPECT_EQ(canvas_.uploads().size(), uploads);
    EXPECT_NE(r.err.find("Local artifacts canvas delivery proj-1: \"delivered\""), std::string::npos) << r.err;
  }
}

TEST_F(LocalDeliveryFlow, BatchDeliversItsItemsAsOneOperation) {
  // The same source is listed twice; the second entry has its own name, and both outputs are
  // delivered.
  write_file(work("plan.json"), R"({"operation": {"type": "crop", "x": 0, "y": 0, "width": 8, "height": 8},
                                    "files": [{"file": "noise.png"}, {"file": "noise.png", "name": "second.png"}]})");
  ChildResult r =
      sandbox_.run({"image", "batch", "--plan", "plan.json", "--output-dir", "runs", "--project-id", "proj-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(canvas_.uploads().size(), 2u);
  const std::string op = operation_of(r.err);
  // Both files sit in one receipt, so one operation id is enough to query or retry the whole
  // batch.
  EXPECT_EQ(receipt_json(op)["localArtifacts"]["files"].size(), 2u);
}

TEST_F(LocalDeliveryFlow, RefusedTargetWritesNothing) {
  // Starts from the default capabilities and changes only the resource types, so the missing image
  // type is the sole reason for the refusal.
  json caps = canvas_.default_capabilities();
  caps["resourceTypes"] = json::array({"model3d"});
  canvas_.set_capabilities(caps);
  ChildResult r = crop();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "tandrel-cli: API does not support image resource delivery; no local files were uploaded\n");
  // The target is checked before the crop is written: a refusal leaves neither an output nor a
  // receipt.
  EXPECT_FALSE(fs::exists(work("out.png")));
  EXPECT_FALSE(fs::exists(sandbox_.config_dir() / "deliveries"));
}

TEST_F(LocalDeliveryFlow, BrokenUploadResumesWithRetryWithoutResendingParts) {
  // Part 2 fails once; part 1 has been accepted by then, which gives the retry something to skip.
  canvas_.fail_part_once(2);
  ChildResult first = crop();
  EXPECT_EQ(first.exit_code, 1);
  const std::string op = operation_of(first.err);
  ASSERT_FALSE(op.empty()) << first.err;
  EXPECT_NE(first.err.find("tandrel-cli: local files are preserved; resume upload/append with canvas operation "
                           "retry --operation-id " +
                           op + "; do not rerun processing: "),
            std::string::npos)
      << first.err;
  ASSERT_TRUE(fs::exists(work("out.png")));
  // The receipt counts only confirmed parts, so the failed second one is not included.
  EXPECT_EQ(receipt_json(op)["localArtifacts"]["files"][0]["uploadedParts"], 1);

  // A query only asks for status: nothing is uploaded or accepted.
  server_.clear_log();
  ChildResult got = sandbox_.run({"canvas", "operation", "get", "--operation-id", op});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  // The state comes from the receipt: the file was not admitted, so it is pending, with a reason
  // that says which side the work is waiting on.
  EXPECT_EQ(json::parse(got.out)["delivery"]["status"], "pending");
  EXPECT_EQ(json::parse(got.out)["items"][0]["delivery"]["reason"], "local_upload_or_admission_pending");
  EXPECT_EQ(count("PUT", "/"), 0u);
  EXPECT_EQ(count("POST", "/"), 0u);

  // With --wait, files that were never admitted are reported at once, and the wait fails.
  ChildResult waited = sandbox_.run(
      {"canvas", "operation", "get", "--operation-id", op, "--wait", "--poll-interval", "10s", "--timeout", "10m"});
  // The 10s interval and 10m timeout would make a real wait plain to see. The status is still
  // printed as JSON before the command fails.
  EXPECT_EQ(waited.exit_code, 1);
  EXPECT_EQ(json::parse(waited.out)["delivery"]["status"], "pending");
  EXPECT_EQ(waited.err, "tandrel-cli: canvas delivery is \"pending\"; query/retry operation \"" + op +
                            "\" without repeating generation\n");
  EXPECT_EQ(count("PUT", "/"), 0u);

  // A changed file is refused before anything is sent; restoring it lets the retry continue.
  const std::string original = read_file(work("out.png"));
  // One byte shorter is enough to differ from the digest in the receipt. Sending parts of a
  // changed file would mix two versions in one upload.
  write_file(work("out.png"), original.substr(0, original.size() - 1));
  ChildResult changed = sandbox_.run({"canvas", "operation", "retry", "--operation-id", op});
  EXPECT_EQ(changed.err, "tandrel-cli: local artifact changed since receipt creation: " +
                             fs::canonical(work("out.png")).string() + "; restore the original file before retry\n");
  EXPECT_EQ(count("PUT", "/"), 0u);
  // Writing the same bytes back is enough for the retry below, so the check goes by content and
  // not by modification time.
  write_file(work("out.png"), original);

  ChildResult retried = sandbox_.run({"canvas", "operation", "retry", "--operation-id", op});
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  const auto up = canvas_.uploads().begin()->second;
  const std::uint64_t parts = (original.size() + 999) / 1000;
  // Braces make a list holding the value 1; parentheses would make one element of value zero.
  std::vector<std::uint64_t> order{1};
  for (std::uint64_t n = 2; n <= parts; ++n) order.push_back(n);
  EXPECT_EQ(up.part_order, order);  // part 1 once, then 2.. by the retry
  EXPECT_EQ(canvas_.resource_bytes(*up.resource_id), original);
  EXPECT_EQ(json::parse(retried.out)["delivery"]["status"], "delivered");
  // Admission is recorded as well, and this is what lets the next retry skip the upload and the
  // accept.
  EXPECT_EQ(receipt_json(op)["localArtifacts"]["files"][0]["admitted"], true);

  // Once admitted, a retry only re-sends the append.
  server_.clear_log();
  ASSERT_EQ(sandbox_.run({"canvas", "operation", "retry", "--operation-id", op}).exit_code, 0);
  EXPECT_EQ(count("PUT", "/"), 0u);
  // The slash makes this a request below the attachments, for an operation that exists already;
  // the exact path on the next line would be a new accept.
  EXPECT_EQ(count("POST", "/api/v1/projects/proj-1/canvas/attachments/"), 1u);
  EXPECT_EQ(server_.count("POST", "/api/v1/projects/proj-1/canvas/attachments"), 0u);
}

TEST_F(LocalDeliveryFlow, LostCompletionAnswerRepeatsOnlyTheCompletion) {
  // The completion fails once after the parts have been sent, so the program cannot tell whether
  // the resource was made.
  canvas_.fail_complete_once();
  ChildResult first = crop();
  EXPECT_EQ(first.exit_code, 1);
  const std::string op = operation_of(first.err);
  json artifact = receipt_json(op)["localArtifacts"]["files"][0];
  // True with a null resource id means that completion was asked for but not confirmed. The retry
  // then starts at the completion and sends no parts.
  EXPECT_EQ(artifact["completing"], true);
  EXPECT_EQ(artifact["resourceId"], nullptr);

  server_.clear_log();
  ChildResult retried = sandbox_.run({"canvas", "operation", "retry", "--operation-id", op});
  ASSERT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_EQ(count("PUT", "/"), 0u);
  // Counts only paths below the collection, so this one request is the repeated completion.
  EXPECT_EQ(count("POST", "/api/v1/resources/chunk-uploads/"), 1u);
  EXPECT_EQ(receipt_json(op)["localArtifacts"]["files"][0]["admitted"], true);
}

}  // namespace
}  // namespace tandrel::test
