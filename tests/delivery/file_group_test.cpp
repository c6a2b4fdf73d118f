// File groups: paging and its consistency checks, the member checks that run before anything is
// written, and file groups among the results of a task.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>

#include "common/hash.hpp"
#include "delivery/file_group.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/result_downloads.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::delivery {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using test::FakeServer;
using test::Reply;

// "prefix" followed by the number (spelled out this way for g++ 12's -Wrestrict).
std::string numbered(const char* prefix, int n) {
  // Room for a short prefix and any int; snprintf would cut a longer text instead of writing past
  // the end.
  char text[32];
  std::snprintf(text, sizeof text, "%s%d", prefix, n);
  return text;
}

// Serves a group "g1" whose members share one CDN body, so a test changes only the manifest to
// reach a given check.
class FileGroupDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = platform::create_api_client(server_.api_url(), std::string("tok"));
    ASSERT_TRUE(c.ok());
    client_ = std::move(c).value();
    // The one-byte body makes sha256_hex("M") the right digest for members on r1, until a test
    // replaces this reply.
    server_.reply("GET", "/cdn/m", Reply{200, "M", "application/octet-stream"});
  }
  // An empty digest leaves sha256 out altogether, so the member is downloaded without a
  // comparison.
  json member(const std::string& path, const std::string& sha = "") const {
    json m = {{"path", path}, {"resourceId", "r1"}};
    if (!sha.empty()) m["sha256"] = sha;
    return m;
  }
  // One page holding `files`, entry path "a.bin", resource r1 on the fake CDN.
  void serve(const json& files, const std::string& entry = "a.bin") {
    // The additional pair of braces around the resource makes nlohmann build an array with one
    // object instead of a bare object.
    json page = {{"manifest", {{"schemaVersion", 1}, {"kind", "model3d"}, {"entryPath", entry}, {"files", files}}},
                 {"resources", {{{"id", "r1"}, {"cdnUrl", server_.base_url() + "/cdn/m"}}}}};
    server_.reply("GET", "/api/v1/resources/g1/file-group", Reply::ok(page.dump()));
  }
  // Success turns into "ok", so the table can hold good and bad cases in one column.
  std::string download_error(const fs::path& dir) {
    auto r = download_file_group(client_, "g1", dir);
    return r.ok() ? std::string("ok") : r.error().full();
  }

  FakeServer server_;
  platform::ApiClient client_;
  test::TempDir dir_;
};

TEST_F(FileGroupDownload, MemberChecksRunBeforeAnythingIsWritten) {
  struct Case {
    json files;
    std::string entry;
    std::string error;
  };
  // Paths are compared whole and without case: "a/b.png" and "A/B.PNG" collide, "a.bin" and
  // "sub/A.BIN" do not, and the entry "com10" finds "COM10". The manifest's name is reserved only
  // at the top level. "con.txt" is refused because Windows reserves the device name even with an
  // extension, while COM10 and console.txt are no device names. A dependencies value that is plain
  // text and not a list is ignored.
  const Case cases[] = {
      {json::array({member("a.bin"), member("sub/A.BIN")}), "a.bin", "ok"},
      {json::array({member("a/b.png"), member("A/B.PNG")}), "a/b.png", "duplicate file-group path"},
      {json::array({member("a.bin"), member("File-Group.JSON")}), "a.bin", "member conflicts with delivery manifest"},
      {json::array({member("a.bin"), member("sub/file-group.json")}), "a.bin", "ok"},
      {json::array({member("a.bin"), member("x/con.txt")}), "a.bin", "unsafe or nonportable file-group path x/con.txt"},
      {json::array({member("a.bin"), member("b\\c")}), "a.bin", "invalid file-group path b\\c"},
      {json::array({member("COM10"), member("console.txt")}), "com10", "ok"},
      {json::array({member("a.bin", std::string(63, 'a'))}), "a.bin", "invalid member hash"},
      {json::array({member("a.bin", sha256_hex("M").substr(0, 63) + "G")}), "a.bin", "invalid member hash"},
      {json::array({json{{"resourceId", "r1"}}}), "a.bin", "member missing path"},
      {json::array({json{{"path", "a.bin"}, {"resourceId", "r9"}}}), "a.bin", "member resource unavailable: r9"},
      {json::array({member("a.bin")}), "b.bin", "entry not in file group"},
      {json::array({json{{"path", "a.bin"}, {"resourceId", "r1"}, {"dependencies", {"tex.png"}}}}), "a.bin",
       "missing dependency"},
      {json::array({json{{"path", "a.bin"}, {"resourceId", "r1"}, {"dependencies", "tex.png"}}}), "a.bin", "ok"},
      {json::array(), "a.bin", "empty file group"},
  };
  int n = 0;
  for (const auto& c : cases) {
    serve(c.files, c.entry);
    // A fresh directory for each case keeps an earlier success from making a later refusal look as
    // if it had written something.
    const fs::path dir = dir_ / numbered("g", n++);
    EXPECT_EQ(download_error(dir), c.error) << c.files.dump();
    // The directory exists exactly when the download succeeded, which proves that the refusals
    // came before the first write.
    EXPECT_EQ(fs::exists(dir), c.error == "ok") << c.files.dump();
  }

  // An upper-case expected digest matches; a wrong one keeps no file under the member's name.
  serve(json::array({member("a.bin", [] {
    std::string upper = sha256_hex("M");
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return upper;
  }())}));
  EXPECT_EQ(download_error(dir_ / "upper"), "ok");
  EXPECT_EQ(test::read_file(dir_ / "upper" / "a.bin"), "M");
  serve(json::array({member("a.bin", sha256_hex("other"))}));
  // A wrong digest shows only after the body has arrived, so unlike the refusals above this one
  // leaves a directory. It holds a receipt with the status "hash_mismatch" but no a.bin.
  EXPECT_EQ(download_error(dir_ / "bad"), "member checksum mismatch: " + (dir_ / "bad" / "a.bin").string());
  EXPECT_FALSE(fs::exists(dir_ / "bad" / "a.bin"));
  EXPECT_EQ(json::parse(test::read_file(dir_ / "bad" / "download-receipt.json"))["files"][0]["status"],
            "hash_mismatch");
}

TEST_F(FileGroupDownload, PagingRules) {
  // Builds one page; without a next cursor it is the last. The CDN address is never contacted,
  // because fetch_file_group only gathers pages.
  auto page = [&](json files, std::optional<std::string> next, json version = 1, std::string entry = "p0.bin") {
    json p = {{"manifestVersion", version},
              {"manifest", {{"entryPath", entry}, {"files", std::move(files)}}},
              {"resources", {{{"id", "r1"}, {"cdnUrl", "https://cdn/m"}}}}};
    if (next) p["nextCursor"] = *next;
    return Reply::ok(p.dump());
  };
  // The second page hands back the cursor "c1" that led to it; following it again could go on
  // forever.
  server_.script("GET", "/api/v1/resources/g2/file-group",
                 {page(json::array({member("p0.bin")}), "c1"), page(json::array({member("p1.bin")}), "c1")});
  EXPECT_EQ(fetch_file_group(client_, "g2").error().full(), "repeated file-group cursor");

  // The manifest version moves from 1 to 2 between the pages, so their members may not belong
  // together and the fetch is given up.
  server_.script("GET", "/api/v1/resources/g3/file-group",
                 {page(json::array({member("p0.bin")}), "c1"), page(json::array(), std::nullopt, 2)});
  EXPECT_EQ(fetch_file_group(client_, "g3").error().full(), "file group changed during pagination");

  json many = json::array();
  // Two pages of 2048 give 4096 members, which is still allowed; one more on each page gives 4098
  // and is refused. Both pages repeat the same names, which passes here because duplicate paths
  // are refused by the download and not by the fetch.
  for (int i = 0; i < 2048; ++i) many.push_back(member(numbered("m", i)));
  server_.script("GET", "/api/v1/resources/g4/file-group", {page(many, "c1"), page(many, std::nullopt)});
  auto full = fetch_file_group(client_, "g4");
  ASSERT_TRUE(full.ok()) << full.error().full();
  EXPECT_EQ(full->manifest["files"].size(), 4096u);
  many.push_back(member("extra"));
  server_.script("GET", "/api/v1/resources/g5/file-group", {page(many, "c1"), page(many, std::nullopt)});
  EXPECT_EQ(fetch_file_group(client_, "g5").error().full(), "file group exceeds 4096 members");

  server_.clear_log();
  // A slash or a blank ID is refused before a request is sent, as the empty log below confirms.
  EXPECT_EQ(fetch_file_group(client_, "a/b").error().full(), "invalid resource ID");
  EXPECT_EQ(fetch_file_group(client_, "  ").error().full(), "invalid resource ID");
  EXPECT_TRUE(server_.requests().empty());
  server_.reply("GET", "/api/v1/resources/g6/file-group", Reply::ok(R"({"manifest":{"files":[]}})"));
  EXPECT_EQ(fetch_file_group(client_, "g6").error().full(), "file group has no resources");
}

TEST_F(FileGroupDownload, TaskResultsWithAGroupGoIntoAResultsDirectory) {
  serve(json::array({member("a.bin")}));
  json task = {{"id", "t1"},
               {"status", "succeeded"},
               {"resultResources", {{{"resourceId", "g1"}, {"metadata", {{"fileGroup", {{"kind", "model3d"}}}}}}}}};
  // The target names a single file, but a group needs a directory, so "model.glb" turns into
  // "model.results" and the group gets a subdirectory numbered by its place among the results.
  auto r = deliver_task_results(client_, task, DownloadTarget{dir_ / "model.glb", false, DirectoryMode::no, "model"});
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, dir_ / "model.results");
  EXPECT_EQ(test::read_file(dir_ / "model.results" / "result-1-group" / "a.bin"), "M");
  json manifest = json::parse(test::read_file(dir_ / "model.results" / "manifest.json"));
  // The results manifest lists the group as one entry under its directory name; its members are
  // recorded in the group's own receipt.
  EXPECT_EQ(manifest["files"][0]["file"], "result-1-group");
  EXPECT_EQ(manifest["files"][0]["status"], "downloaded");
}

// Bodies are gathered into blocks before they are written and hashed: a body of several blocks
// and a ragged tail must arrive byte for byte, with or without its digest taken.
TEST_F(FileGroupDownload, BodiesOfManyBlocksArriveWholeAndHashedWhole) {
  // Two full blocks and 12345 bytes more make sure that a partly filled last block is flushed too.
  std::string body(2 * kDownloadBlock + 12345, '\0');
  std::uint32_t state = 1;
  // Varied bytes from a fixed start make a lost, repeated or swapped block visible, and each run
  // gets the same body. The unsigned arithmetic wraps by definition, and the top byte is taken
  // because the low bits of such a generator repeat quickly.
  for (auto& byte : body) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  server_.reply("GET", "/cdn/m", Reply{200, body, "application/octet-stream"});
  serve(json::array({member("a.bin", sha256_hex(body))}));
  // The same body goes through both paths: r1 as a plain result with no digest given, g1 as a
  // group whose member has one.
  json task = {{"id", "t1"},
               {"status", "succeeded"},
               {"resultResources",
                {{{"resourceId", "r1"}, {"mimeType", "application/zip"}, {"cdnUrl", server_.base_url() + "/cdn/m"}},
                 {{"resourceId", "g1"}, {"metadata", {{"fileGroup", {{"kind", "model3d"}}}}}}}}};
  auto r = deliver_task_results(client_, task, DownloadTarget{dir_ / "out", false, DirectoryMode::yes, "result"});
  ASSERT_TRUE(r.ok()) << r.error().full();
  // Compared inside EXPECT_TRUE so that a failure does not print both long bodies.
  EXPECT_TRUE(test::read_file(dir_ / "out" / "result-1.zip") == body);
  EXPECT_TRUE(test::read_file(dir_ / "out" / "result-2-group" / "a.bin") == body);
  json receipt = json::parse(test::read_file(dir_ / "out" / "result-2-group" / "download-receipt.json"));
  EXPECT_EQ(receipt["files"][0]["status"], "downloaded");
  EXPECT_EQ(receipt["files"][0]["sha256"], sha256_hex(body));
}

}  // namespace
}  // namespace tandrel::delivery
