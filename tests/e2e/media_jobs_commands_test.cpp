// The `media-jobs` commands and `resources download-group` against the fake platform and CDN.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/hash.hpp"
#include "local/image_codec.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Accounts and sandbox are both built from server_, so it must stay declared first. A test
// registers replies on the server, runs a command in the sandbox, and compares the exit code, the
// two output streams and the files left in the work directory.
class MediaJobsCommands : public ::testing::Test {
 protected:
  // The tokens are issued before the session file is written, because the file stores what
  // access_token() and refresh_token() return at that moment. Writing the session directly spares
  // the tests a login run.
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), 4102444800000);
  }
  std::string cdn(const std::string& path) const { return server_.base_url() + path; }

  FakeServer server_;
  FakeAccounts accounts_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(MediaJobsCommands, GetWaitAndDownloadAFrameSample) {
  server_.reply("GET", "/api/v1/media-jobs/job-1", Reply::ok(R"({"id":"job-1"})"));
  // The blanks around the ID must be trimmed, since a reply is registered only for the path ending
  // in job-1. That reply has no status, which the plain output shows as unknown.
  ChildResult get = sandbox_.run({"media-jobs", "get", "--job-id", " job-1 "});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "Media job: job-1\nStatus: unknown\n");

  // The frame URL sits in the resource's metadata while resultResources is empty, so the download
  // has to fall back on it. The sampled time is 1.5 and the latest frame's 1.5000005: a gap of
  // 0.0000005 must count as the same frame, while the 1.50001 used further down, a gap of 0.00001,
  // must not.
  json job = {
      {"id", "job-2"},
      {"type", "video.frame_sample"},
      {"status", "Succeeded"},
      {"payload", {{"params", {{"atSeconds", 1.5}}}}},
      {"resultResources", json::array()},
      {"resource",
       {{"id", "res-f"}, {"metadata", {{"lastFrameAtSeconds", 1.5000005}, {"lastFrameUrl", cdn("/cdn/frame.jpg")}}}}}};
  // The first poll finds the job running and the second finds it finished, so wait has to poll
  // again instead of reporting the first answer. The capital S in Succeeded must still end the
  // wait.
  server_.script("GET", "/api/v1/media-jobs/job-2",
                 {Reply::ok(R"({"id":"job-2","status":"running"})"), Reply::ok(job.dump())});
  auto encoded = local::encode_jpeg(local::RgbaImage(2, 2));
  const std::string jpeg(encoded->begin(), encoded->end());
  server_.reply("GET", "/cdn/frame.jpg", Reply{200, jpeg, "image/jpeg"});
  ChildResult wait = sandbox_.run({"media-jobs", "wait", "--job-id", "job-2", "--poll-interval", "5ms", "--json"});
  ASSERT_EQ(wait.exit_code, 0) << wait.err;
  EXPECT_EQ(json::parse(wait.out)["status"], "Succeeded");

  ChildResult download = sandbox_.run({"media-jobs", "download", "--job-id", "job-2", "--output-dir", "frames"});
  ASSERT_EQ(download.exit_code, 0) << download.err;
  EXPECT_EQ(download.out, "Downloaded media job job-2 to frames\n");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "frames" / "result-1.jpg"), jpeg);
  json manifest = json::parse(read_file(sandbox_.work_dir() / "frames" / "manifest.json"));
  // The whole object is compared, so an extra or missing key in the manifest fails too. The
  // resourceId comes from the job's resource, not from the job.
  EXPECT_EQ(manifest, json::parse(R"({"jobId":"job-2","files":[{"resourceId":"res-f","mimeType":"image/jpeg",
                                      "file":"result-1.jpg","status":"downloaded"}]})"));

  // A frame sampled at another time is never downloaded.
  job["resource"]["metadata"]["lastFrameAtSeconds"] = 1.50001;
  // From here the job is served with the moved timestamp, so the second download judges the new
  // metadata although the frame URL still answers.
  server_.reply("GET", "/api/v1/media-jobs/job-2", Reply::ok(job.dump()));
  ChildResult moved = sandbox_.run({"media-jobs", "download", "--job-id", "job-2", "--output-dir", "frames2"});
  EXPECT_EQ(moved.err,
            "tandrel-cli: media job job-2: source video's latest frame no longer matches this job's timestamp; "
            "refusing to download a different frame\n");
  // The refusal comes before the output directory is made, which leaves the same name free for
  // another try.
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "frames2"));
}

TEST_F(MediaJobsCommands, Refusals) {
  // The status dead ends the wait as a failure, and the text shown to the user is taken from
  // lastError.
  server_.reply("GET", "/api/v1/media-jobs/job-3",
                Reply::ok(R"({"id":"job-3","status":"dead","errorMessage":"","lastError":"worker lost"})"));
  EXPECT_EQ(sandbox_.run({"media-jobs", "wait", "--job-id", "job-3", "--poll-interval", "5ms"}).err,
            "tandrel-cli: media job job-3: worker lost; resume using the same --job-id\n");
  fs::create_directories(sandbox_.work_dir() / "taken");
  // Clearing the log after the wait lets the empty-log check below speak for the three refusals
  // between them: an existing directory, a slash in the ID and a blank ID are all caught before a
  // request is sent.
  server_.clear_log();
  EXPECT_EQ(sandbox_.run({"media-jobs", "download", "--job-id", "job-3", "--output-dir", "taken"}).err,
            "tandrel-cli: output directory already exists; choose a new directory\n");
  EXPECT_EQ(sandbox_.run({"media-jobs", "download", "--job-id", "a/b", "--output-dir", "new"}).err,
            "tandrel-cli: invalid job ID\n");
  EXPECT_EQ(sandbox_.run({"media-jobs", "get", "--job-id", "  "}).err,
            "tandrel-cli: --job-id must contain only letters, digits, underscores or hyphens\n");
  EXPECT_TRUE(server_.requests().empty());

  // This job has an ID and a type but no status; the refusal names the type, so that is what
  // decides here.
  server_.reply("GET", "/api/v1/media-jobs/job-4", Reply::ok(R"({"id":"job-4","type":"image.upscale"})"));
  EXPECT_EQ(sandbox_.run({"media-jobs", "download", "--job-id", "job-4", "--output-dir", "new"}).err,
            "tandrel-cli: media job job-4: media job type image.upscale has no supported downloadable output\n");
}

TEST_F(MediaJobsCommands, DownloadGroupPagesAndChecksums) {
  // The members are plain words, not a real mesh or image: the group download compares digests and
  // does not parse what it stores.
  const std::string mesh = "MESH";
  const std::string tex = "TEXTURE";
  // The entry path and the member differ in case, and so do the dependency and the file on page
  // two. Both must be accepted, and the dependency can't be found until the pages have been
  // joined.
  json page1 = {{"manifestVersion", 3},
                {"manifest",
                 {{"schemaVersion", 1},
                  {"kind", "model3d"},
                  {"entryPath", "Model.GLB"},
                  {"files",
                   {{{"path", "model.glb"},
                     {"resourceId", "r1"},
                     {"sha256", sha256_hex(mesh)},
                     {"role", "model"},
                     {"dependencies", {"tex/Albedo.png"}}}}}}},
                {"resources", {{{"id", "r1"}, {"cdnUrl", cdn("/cdn/mesh")}}}},
                {"nextCursor", "c 2"}};
  json page2 = {
      {"manifestVersion", 3},
      {"manifest",
       {{"entryPath", "Model.GLB"}, {"files", {{{"path", "tex/albedo.png"}, {"resourceId", "r2"}, {"sha256", ""}}}}}},
      {"resources", {{{"id", "r2"}, {"cdnUrl", cdn("/cdn/tex")}}}}};
  // The handler holds both pages by reference, so later edits of page2 are served without
  // registering it again. A request without a query gets page one, one with a cursor gets page
  // two.
  server_.on("GET", "/api/v1/resources/grp-1/file-group",
             [&](const RecordedRequest& r) { return Reply::ok(r.query.empty() ? page1.dump() : page2.dump()); });
  server_.reply("GET", "/cdn/mesh", Reply{200, mesh, "model/gltf-binary"});
  server_.reply("GET", "/cdn/tex", Reply{200, tex, "image/png"});
  ChildResult r = sandbox_.run({"resources", "download-group", "--resource-id", " grp-1 ", "--output-dir", "g/one"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Downloaded file group to g/one\n");
  // The last four requests are page one, page two, mesh and texture, so the third from the end is
  // the second page. Its cursor "c 2" must arrive encoded as c+2.
  EXPECT_EQ(server_.requests()[server_.requests().size() - 3].target, "/api/v1/resources/grp-1/file-group?cursor=c+2");
  const fs::path dir = sandbox_.work_dir() / "g" / "one";
  EXPECT_EQ(read_file(dir / "model.glb"), mesh);
  EXPECT_EQ(read_file(dir / "tex" / "albedo.png"), tex);
  json manifest = json::parse(read_file(dir / "file-group.json"));
  EXPECT_EQ(manifest["files"].size(), 2u);
  EXPECT_EQ(manifest["animation"], nullptr);
  EXPECT_EQ(manifest["files"][0]["role"], "model");
  json receipt = json::parse(read_file(dir / "download-receipt.json"));
  EXPECT_EQ(receipt["resourceId"], "grp-1");
  EXPECT_EQ(receipt["files"][1]["status"], "downloaded");
  // The receipt keeps the digest computed from the received bytes apart from the one the manifest
  // expected.
  EXPECT_EQ(receipt["files"][1]["sha256"], sha256_hex(tex));
  EXPECT_EQ(receipt["files"][1]["expectedSHA256"], "");

  // A wrong digest on the second member: recorded, and no file under the member's name.
  page2["manifest"]["files"][0]["sha256"] = sha256_hex("other");
  ChildResult bad =
      sandbox_.run({"resources", "download-group", "--resource-id", "grp-1", "--output-dir", "g/two", "--json"});
  EXPECT_EQ(bad.err, "tandrel-cli: member checksum mismatch: g/two/tex/albedo.png\n");
  // The receipt is written even though the command fails, so it tells which members arrived
  // intact.
  json partial = json::parse(read_file(sandbox_.work_dir() / "g" / "two" / "download-receipt.json"));
  EXPECT_EQ(partial["files"][0]["status"], "downloaded");
  EXPECT_EQ(partial["files"][1]["status"], "hash_mismatch");
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "g" / "two" / "tex" / "albedo.png"));
  // The directory was made for the member, and an empty one proves that no temporary file stayed
  // behind either.
  EXPECT_TRUE(fs::is_empty(sandbox_.work_dir() / "g" / "two" / "tex"));

  // Checks before anything is written: a changed entry path on a later page.
  page2["manifest"]["entryPath"] = "other.glb";
  // Page two still carries the wrong digest, yet the error is about pagination, so the pages are
  // compared before the members are judged.
  ChildResult changed = sandbox_.run({"resources", "download-group", "--resource-id", "grp-1", "--output-dir", "g/3"});
  EXPECT_EQ(changed.err, "tandrel-cli: file group changed during pagination\n");
  EXPECT_FALSE(fs::exists(sandbox_.work_dir() / "g" / "3"));
}

}  // namespace
}  // namespace tandrel::test
