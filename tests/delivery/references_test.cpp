// References: the image file checks, resource records, the wait for a usable resource and the
// resolution of file and resource references against the fake API.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>

#include "common/clock.hpp"
#include "common/hash.hpp"
#include "delivery/references.hpp"
#include "local/image_codec.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::delivery {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using test::RecordedRequest;
using test::Reply;
using namespace std::chrono_literals;

// Checks the path from an image file or resource ID to a reference record with a URL. The first
// tests call the file checks and the record decoder directly. The ReferencesApi tests register
// replies on a FakeServer, run the wait, upload and resolve functions with fake time, and compare
// results, error texts and the requests sent. Replies stay in force until replaced, so later steps
// in a test build on earlier ones.
TEST(References, ImageFileChecksAndHash) {
  test::TempDir dir;
  const fs::path limit = dir / "limit.png";
  const fs::path over = dir / "over.png";
  test::write_file(limit, "");
  test::write_file(over, "");
  fs::resize_file(limit, kMaxImageUploadBytes);  // sparse: no 100 MiB written
  // The limit is inclusive: a file of exactly kMaxImageUploadBytes passes and one byte more is
  // refused.
  fs::resize_file(over, kMaxImageUploadBytes + 1);
  EXPECT_TRUE(check_image_file(limit));
  EXPECT_EQ(check_image_file(over).error().full(), "image file exceeds the 100 MiB upload limit");
  EXPECT_EQ(check_image_file(dir.path()).error().full(), "image file must not be a directory: " + dir.path().string());
  EXPECT_EQ(check_image_file(dir / "none.png").error().full(),
            "stat image file: " + (dir / "none.png").string() + ": No such file or directory (os error 2)");

  test::write_file(dir / "a.png", "abc");
  EXPECT_EQ(*hash_file_sha256(dir / "a.png"), sha256_hex("abc"));
  EXPECT_EQ(hash_file_sha256(dir / "none.png").error().outermost(),
            "open image file for hashing: " + (dir / "none.png").string());

  // The directory part is dropped, and the quote, backslash, CR, LF and DEL each become an
  // underscore, so none of them can break the quoted name in a multipart header.
  EXPECT_EQ(multipart_file_name("dir/a\"b\\c\r\nd\x7f.png"), "a_b_c__d_.png");
  // A byte that is not valid UTF-8 becomes U+FFFD, written here as its three bytes.
  EXPECT_EQ(multipart_file_name("dir/\xff.png"), "\xEF\xBF\xBD.png");
  EXPECT_EQ(multipart_file_name(""), "image");
}

TEST(References, ResourceRecordDecoding) {
  // A null width reads as absent and the unknown "extra" key is ignored.
  const auto record = decode_resource_record(json{{"id", "r1"},
                                                  {"status", "available"},
                                                  {"width", nullptr},
                                                  {"height", 7},
                                                  {"extra", {1, 2}},
                                                  {"remoteUrl", "https://remote/x.png"},
                                                  {"cdnUrl", "  "}});
  ASSERT_TRUE(record) << record.error().full();
  EXPECT_FALSE(record->width);
  EXPECT_EQ(record->height, 7u);
  EXPECT_TRUE(record->metadata.is_null());
  // The cdnUrl holds only spaces, so it is passed over for the remoteUrl.
  EXPECT_EQ(resource_download_url(*record), "https://remote/x.png");

  // In order: a null cdnUrl, which is not tolerated as a null width is; a missing id; a width of
  // 2^32, one more than 32 bits can hold; and a negative width.
  const json failures[] = {json{{"id", "r1"}, {"cdnUrl", nullptr}}, json{{"status", "available"}},
                           json{{"id", "r1"}, {"width", 4294967296}}, json{{"id", "r1"}, {"width", -1}}};
  for (const json& f : failures) {
    const auto got = decode_resource_record(f);
    ASSERT_FALSE(got) << f.dump();
    EXPECT_EQ(got.error().outermost(), "decode resource response");
  }
}

class ReferencesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = platform::create_api_client(server_.api_url(), std::string("tok")).value();
    // One FakeTime is both clock and sleeper, so the polling and the time-outs below run without
    // real waiting.
    seams_.clock = &time_;
    seams_.sleeper = &time_;
  }

  // Writes the ID into the record as well, so the body agrees with the path it is served under.
  void resource(const std::string& id, json record) {
    record["id"] = id;
    server_.reply("GET", "/api/v1/resources/" + id, Reply::ok(record.dump()));
  }

  test::FakeServer server_;
  platform::ApiClient client_;
  FakeTime time_;
  WaitSeams seams_;
};

TEST_F(ReferencesApi, WaitPollsUntilUsableAndStopsOnEndStates) {
  // The reply is registered under the decoded path, while the request carries the space as a plus
  // sign, as checked below. The status is matched without regard to case.
  server_.script(
      "GET", "/api/v1/resources/r 1",
      {Reply::ok(R"({"id":"r 1","status":"processing"})"), Reply::ok(R"({"id":"r 1","status":"Available"})")});
  const auto ok = wait_for_resource(client_, "r 1", 2s, 10s, seams_);
  ASSERT_TRUE(ok) << ok.error().full();
  // Two polls need one sleep between them; there is none after the usable answer.
  EXPECT_EQ(time_.sleeps(), 1);
  EXPECT_EQ(server_.requests().back().target, "/api/v1/resources/r+1");

  struct Case {
    json record;
    std::string message;
  };
  // The first record never changes and runs into the time-out. BLOCKED ends the wait at once and
  // is reported in lower case. In the last one the moderation verdict outweighs the available
  // status.
  const Case cases[] = {
      {{{"status", "processing"}}, "wait for resource: timed out after 10 seconds"},
      {{{"status", "BLOCKED"}}, "resource ended with status blocked"},
      {{{"status", "available"}, {"metadata", {{"imageModeration", {{"status", "rejected"}}}}}},
       "resource r2 was rejected by moderation"},
  };
  for (const Case& c : cases) {
    resource("r2", c.record);
    const auto got = wait_for_resource(client_, "r2", 3s, 10s, seams_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), c.message);
  }
  // As a path segment, two dots would lead to the parent path, so they must not pass as a resource
  // ID.
  EXPECT_EQ(wait_for_resource(client_, "..", 1s, 1s, seams_).ok(), false);
}

TEST_F(ReferencesApi, ResolvesFilesAndResourcesInOrderWithTheirChecks) {
  test::TempDir dir;
  local::RgbaImage image(3, 2);
  const auto png = local::encode_png(image);
  test::write_file(dir / "a.png", std::string(png->begin(), png->end()));
  const std::string hash = sha256_hex(std::string(png->begin(), png->end()));

  // An empty list means there is nothing to reuse, so the file is uploaded. The upload answers
  // "processing", which makes the resolver read up-1 until it is available.
  server_.reply("GET", "/api/v1/resources", Reply::ok(R"({"items":[]})"));
  server_.reply("POST", "/api/v1/resources/upload", Reply::ok(R"({"id":"up-1","status":"processing"})"));
  resource("up-1", {{"status", "available"}, {"cdnUrl", "https://cdn/up-1.png"}});
  resource("r1", {{"status", "available"}, {"url", "https://u/r1.png"}, {"width", 10}, {"height", 20}});

  // The spaces around r1 must be gone from both the request and the result.
  const std::vector<ReferenceInput> inputs = {{ReferenceKind::Resource, " r1 "},
                                              {ReferenceKind::File, (dir / "a.png").string()}};
  const auto got = resolve_references(client_, 2, true, inputs, 1s, 10s, seams_);
  ASSERT_TRUE(got) << got.error().full();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(
      (*got)[0],
      (json{{"url", "https://u/r1.png"}, {"resourceId", "r1"}, {"kind", "image"}, {"width", 10}, {"height", 20}}));
  // The platform knew no size, so the measured one fills in.
  EXPECT_EQ(
      (*got)[1],
      (json{{"url", "https://cdn/up-1.png"}, {"resourceId", "up-1"}, {"kind", "image"}, {"width", 3}, {"height", 2}}));
  // Requests follow the order of the inputs: the resource is read first, then the file's digest is
  // looked up before any upload.
  EXPECT_EQ(server_.requests()[0].target, "/api/v1/resources/r1");
  EXPECT_EQ(server_.requests()[1].target,
            "/api/v1/resources?type=image&source=upload&sha256=" + hash + "&page=1&pageSize=1");

  // Over the limit: nothing is read or sent.
  server_.clear_log();
  // Two inputs against a limit of 1; the count is checked before the first input is touched.
  const auto too_many = resolve_references(client_, 1, false, inputs, 1s, 10s, seams_);
  EXPECT_EQ(too_many.error().full(), "model accepts at most 1 reference images");
  EXPECT_TRUE(server_.requests().empty());

  // A file reused under the ID of a resource given by ID is a duplicate.
  server_.reply("GET", "/api/v1/resources",
                Reply::ok(json{{"items", {{{"id", "r1"}, {"sha256", hash}, {"status", "available"}}}}}.dump()));
  // The lookup now finds the file's digest under r1, which the first input already names.
  // Duplicates are therefore judged by the resolved ID, not by the input text.
  const auto duplicate = resolve_references(client_, 2, false, inputs, 1s, 10s, seams_);
  EXPECT_EQ(duplicate.error().full(), "duplicate reference resource r1");

  // No URL: one more read, then the refusal.
  resource("bare", {{"status", "available"}});
  const std::vector<ReferenceInput> bare = {{ReferenceKind::Resource, "bare"}};
  server_.clear_log();
  const auto no_url = resolve_references(client_, 1, false, bare, 1s, 10s, seams_);
  EXPECT_EQ(no_url.error().full(), "reference resource bare does not contain a URL");
  EXPECT_EQ(server_.count("GET", "/api/v1/resources/bare"), 2u);
}

TEST_F(ReferencesApi, ReuseNeedsTheSameDigest) {
  test::TempDir dir;
  test::write_file(dir / "a.png", "png-bytes");
  const std::string hash = sha256_hex("png-bytes");
  server_.reply("POST", "/api/v1/resources/upload", Reply::ok(R"({"id":"fresh"})"));
  struct Case {
    json item;
    std::string id;
    bool reused;
  };
  // An item without a digest is still taken as a match, since the lookup already filters by
  // sha256. A different digest or a blank ID leads to a new upload.
  const Case cases[] = {
      {{{"id", "old"}, {"sha256", hash}}, "old", true},
      {{{"id", "old"}}, "old", true},
      {{{"id", "other"}, {"sha256", sha256_hex("other")}}, "fresh", false},
      {{{"id", "  "}}, "fresh", false},
  };
  for (const Case& c : cases) {
    server_.reply("GET", "/api/v1/resources", Reply::ok(json{{"items", {c.item}}}.dump()));
    const auto got = upload_image_reusing(client_, dir / "a.png");
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ((*got)["id"], c.id);
    // The upload reply holds only an ID, so the digest in the result is added on this side.
    EXPECT_EQ((*got)["sha256"], hash);
    // The key is present only for a reused resource; a fresh upload lacks it instead of carrying
    // false.
    EXPECT_EQ(got->contains("reused"), c.reused) << c.item.dump();
  }
  server_.reply("POST", "/api/v1/resources/upload", Reply::ok(R"({"id":5})"));
  // A lookup answer without "items" counts as no match, so the call goes on to the upload, whose
  // numeric ID is then refused.
  server_.reply("GET", "/api/v1/resources", Reply::ok("{}"));
  EXPECT_EQ(upload_image_reusing(client_, dir / "a.png").error().full(), "upload image did not return a resource ID");
}

}  // namespace
}  // namespace tandrel::delivery
