// `resources upload` against the fake platform: the chunked protocol with its parts and hash, the
// upload receipt rewritten after every step, and the runs that must stop without resubmitting.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "common/hash.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the command-line program in a sandbox against a fake server, then checks its output, the
// requests it sent and the receipt on disk. The fixture writes a ready session and scripts three
// steps: a POST that hands out an upload ID and a chunk size of 4, numbered PUTs for the parts,
// and a completing POST. A test bends a step through init_reply, part_reply_ or on_part_ before it
// calls upload, which returns once the program has ended. The server's log and received_ then show
// how far the run got.
constexpr std::uint64_t kFarFutureMs = 4102444800000;  // 2100-01-01
constexpr std::string_view kInit = "/api/v1/resources/chunk-uploads";

class ResourceUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), kFarFutureMs);
    init_reply("up-1", json(4));
    // The body is recorded before the hook and the reply are chosen, so received_ also holds parts
    // that are then refused. Both callbacks run with mu_ held, so they must not lock it again.
    server_.on("PUT", "/api/v1/resources/chunk-uploads/up-1/parts/*", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      received_ += r.body;
      if (on_part_) on_part_(r);
      return part_reply_ ? part_reply_(r) : Reply::ok("{}");
    });
    // Echoes the size the program sent, so a test that prints the result also checks that number.
    server_.on("POST", "/api/v1/resources/chunk-uploads/up-1/complete", [](const RecordedRequest& r) {
      const json body = json::parse(r.body);
      return Reply::ok(json{{"id", "res-1"}, {"type", "image"}, {"sizeBytes", body["sizeBytes"]}}.dump());
    });
  }

  // A null upload_id leaves the key out of the reply altogether instead of sending a JSON null. A
  // later call overrides the session that SetUp prepared.
  void init_reply(const json& upload_id, const json& chunk_size) {
    json data = {{"chunkSize", chunk_size}};
    if (!upload_id.is_null()) data["uploadId"] = upload_id;
    server_.reply("POST", std::string(kInit), Reply::ok(data.dump()));
  }

  fs::path work(const std::string& name) const { return sandbox_.work_dir() / name; }

  // File and receipt are given relative to the sandbox's work directory, which is why messages
  // show the bare names. Extra options go last, after the required ones.
  ChildResult upload(const std::string& file, const std::string& receipt, std::vector<std::string> extra = {}) const {
    ChildSpec spec;
    spec.args = {"resources", "upload", "--file", file, "--type", "image", "--receipt", receipt};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    return sandbox_.run(spec);
  }

  json receipt(const std::string& name) const { return json::parse(read_file(work(name))); }

  // Matches by prefix, so kInit with POST finds both the opening request and the completing one,
  // and kInit with PUT finds the parts.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view prefix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  // Must stay ahead of accounts_ and sandbox_, whose initializers use it; members are built in
  // declaration order.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  CliSandbox sandbox_{server_.api_url()};
  std::mutex mu_;
  std::string received_;
  // Optional hook that runs while the program still waits for the answer to a part; left empty,
  // nothing happens.
  std::function<void(const RecordedRequest&)> on_part_;
  // Optional replacement for the answer to a part; left empty, each part is accepted.
  std::function<Reply(const RecordedRequest&)> part_reply_;
};

TEST_F(ResourceUpload, UploadsInNumberedPartsAndRecordsEveryStep) {
  write_file(work("art.png"), "abcdefghi");  // two chunks of 4 and one of 1
  ChildResult r = upload("art.png", "r.json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Resource: res-1\n");
  EXPECT_EQ(r.err, "Upload receipt: r.json\n");

  auto init = requests("POST", kInit);
  // One opening and one completing request, in that order: init[0] and init[1] below.
  ASSERT_EQ(init.size(), 2u);
  EXPECT_EQ(json::parse(init[0].body), (json{{"fileName", "art.png"},
                                             {"mimeType", "image/png"},
                                             {"type", "image"},
                                             {"sizeBytes", 9},
                                             {"source", "canvas"},
                                             {"destination", "uploads"}}));
  auto parts = requests("PUT", kInit);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].path, "/api/v1/resources/chunk-uploads/up-1/parts/1");
  EXPECT_EQ(parts[2].path, "/api/v1/resources/chunk-uploads/up-1/parts/3");
  EXPECT_EQ(parts[2].body, "i");
  EXPECT_EQ(parts[0].header("Content-Type"), "application/octet-stream");
  // Bodies are joined in order of arrival, so equality rules out a gap, a repeat or a swapped
  // part.
  EXPECT_EQ(received_, "abcdefghi");
  // The hash covers the whole file, not a single part.
  const std::string sha = sha256_hex("abcdefghi");
  EXPECT_EQ(
      json::parse(init[1].body),
      (json{
          {"parts", {1, 2, 3}}, {"sizeBytes", 9}, {"sha256", sha}, {"source", "canvas"}, {"destination", "uploads"}}));

  // Sorted keys, two-space indentation, no trailing newline.
  const std::string text = read_file(work("r.json"));
  // Compares text rather than parsed JSON, so layout counts. The order of the keys written here
  // does not, because nlohmann's default object type sorts them.
  EXPECT_EQ(text, json({{"file", "art.png"},
                        {"type", "image"},
                        {"sizeBytes", 9},
                        {"status", "completed"},
                        {"parts", {1, 2, 3}},
                        {"uploadId", "up-1"},
                        {"sha256", sha},
                        {"resourceId", "res-1"}})
                      .dump(2));

  // The same receipt refuses a second run before any request, whatever the first run's outcome.
  server_.clear_log();
  ChildResult again = upload("art.png", "r.json");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(again.err.starts_with(
      "tandrel-cli: create new upload receipt; inspect an existing receipt before retrying: File exists"))
      << again.err;
  EXPECT_TRUE(requests("POST", kInit).empty());
  EXPECT_TRUE(requests("PUT", kInit).empty());
}

TEST_F(ResourceUpload, OneChunkExactlyGivesOnePartAndJsonPrintsTheResult) {
  // Four bytes fill the chunk size of 4 exactly; an empty second part would show up as a second
  // PUT.
  write_file(work("clip.bin"), "wxyz");
  ChildResult r = upload("clip.bin", "one.json", {"--json", "--mime-type", "video/x-custom"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), (json{{"id", "res-1"}, {"type", "image"}, {"sizeBytes", 4}}));
  EXPECT_EQ(requests("PUT", kInit).size(), 1u);
  EXPECT_EQ(json::parse(requests("POST", kInit)[0].body)["mimeType"], "video/x-custom");
  EXPECT_EQ(receipt("one.json")["parts"], json::array({1}));
}

TEST_F(ResourceUpload, UnusableFilesCreateNoReceipt) {
  write_file(work("empty.png"), "");
  fs::create_directories(work("dir"));
  // Both files share the receipt name x.json, as does the missing file below. A receipt left by
  // one case would make the next fail with a different message.
  for (const std::string file : {"empty.png", "dir"}) {
    ChildResult r = upload(file, "x.json");
    EXPECT_EQ(r.exit_code, 1) << file;
    EXPECT_EQ(r.err, "tandrel-cli: upload requires a nonempty regular file\n") << file;
    EXPECT_FALSE(fs::exists(work("x.json")));
  }
  ChildResult missing = upload("missing.png", "x.json");
  EXPECT_EQ(missing.err, "tandrel-cli: open upload file missing.png: No such file or directory (os error 2)\n");
  EXPECT_TRUE(server_.requests().empty() || requests("POST", kInit).empty());
}

TEST_F(ResourceUpload, BadUploadSessionsStopWithTheReceiptInContext) {
  struct Case {
    json upload_id;
    json chunk_size;
    std::string cause;
    std::string status;
  };
  // The status shows how far the receipt had got. Without an ID it stays at "initializing"; once
  // an ID arrives it is stored with "uploading", and only then are the ID and chunk size checked,
  // so even "a/b" is on record. 67108865 is 64 * 1024 * 1024 + 1, and 4.0 is refused because it is
  // not a JSON integer.
  const Case cases[] = {
      {nullptr, 4, "upload response has no uploadId", "initializing"},
      {"", 4, "upload response has no uploadId", "initializing"},
      {"a/b", 4, "invalid upload ID", "uploading"},
      {"up-1", 0, "invalid upload chunk size", "uploading"},
      {"up-1", 67108865, "invalid upload chunk size", "uploading"},
      {"up-1", 4.0, "invalid upload chunk size", "uploading"},
  };
  write_file(work("a.png"), "abcdef");
  int n = 0;
  for (const Case& c : cases) {
    init_reply(c.upload_id, c.chunk_size);
    // A fresh name for each case, since an existing receipt would stop the run before its first
    // request.
    const std::string name = "bad-" + std::to_string(++n) + ".json";
    ChildResult r = upload("a.png", name);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Upload receipt: " + name + "\ntandrel-cli: inspect upload receipt " + name +
                         " before retrying; no automatic resubmission: " + c.cause + "\n");
    const json rec = receipt(name);
    EXPECT_EQ(rec["status"], c.status) << c.cause;
    if (c.status == "uploading") {
      EXPECT_EQ(rec["uploadId"], c.upload_id);
    }
  }
  EXPECT_TRUE(requests("PUT", kInit).empty());
}

TEST_F(ResourceUpload, FailedPartLeavesOnlyAcceptedPartsAndNoCompletion) {
  // Ten bytes make parts of 4, 4 and 2, so a third part is still unsent when the second is
  // refused.
  write_file(work("a.png"), "abcdefghij");
  part_reply_ = [](const RecordedRequest& r) {
    return r.path.ends_with("/2") ? Reply::fail(500, "STORAGE", "disk full") : Reply::ok("{}");
  };
  ChildResult r = upload("a.png", "r.json");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("inspect upload receipt r.json before retrying; no automatic resubmission: "),
            std::string::npos);
  EXPECT_NE(r.err.find("disk full"), std::string::npos) << r.err;
  const json rec = receipt("r.json");
  EXPECT_EQ(rec["parts"], json::array({1}));
  EXPECT_EQ(rec["status"], "uploading");
  // Parts 1 and 2 once each: the refused part is not sent again and part 3 is never tried.
  EXPECT_EQ(requests("PUT", kInit).size(), 2u);
  EXPECT_EQ(server_.count("POST", "/api/v1/resources/chunk-uploads/up-1/complete"), 0u);
}

TEST_F(ResourceUpload, AFileThatChangesSizeIsNeverCompleted) {
  const fs::path file = work("a.png");
  struct Case {
    std::string change;
    std::string cause;
  };
  const Case cases[] = {{"shrink", "read upload chunk; file may have changed: unexpected end of file"},
                        {"grow", "upload file grew during upload; completion aborted"}};
  for (const Case& c : cases) {
    write_file(file, "abcdefgh");
    // The file changes before part 1 is answered. Shrunk from 8 bytes to 5, it has 1 byte left
    // where the second chunk needs 4. Grown to 11, it still yields both chunks in full, so the
    // growth has to be noticed separately before completion.
    on_part_ = [&](const RecordedRequest& req) {
      if (!req.path.ends_with("/1")) return;
      if (c.change == "shrink")
        fs::resize_file(file, 5);
      else
        write_file(file, "abcdefghXYZ");
    };
    const std::string name = c.change + ".json";
    ChildResult r = upload("a.png", name);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.ends_with("no automatic resubmission: " + c.cause + "\n")) << r.err;
    EXPECT_NE(receipt(name)["status"], "completing");
  }
  EXPECT_EQ(server_.count("POST", "/api/v1/resources/chunk-uploads/up-1/complete"), 0u);
}

}  // namespace
}  // namespace tandrel::test
