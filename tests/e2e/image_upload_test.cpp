// `image upload` against the fake platform: the multipart upload of a new image, the reuse of an
// identical earlier upload by its digest, and the refusals that send nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <set>

#include "common/hash.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Expiry of the written session, in milliseconds, far enough ahead that the access token does not
// count as expired during a run.
constexpr std::uint64_t kFarFutureMs = 4102444800000;  // 2100-01-01

// The fake platform's image resources, indexed by digest for the reuse query.
class ImageUpload : public ::testing::Test {
 protected:
  // Writes a ready session in place of a login, then sets up two routes that share uploaded_: the
  // upload adds a digest and id, and the query finds them again.
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), kFarFutureMs);
    // Returns the entries whose digest appears in the query. An empty list is the answer for new
    // bytes, and it is what makes the command go on to upload.
    server_.on("GET", "/api/v1/resources", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      json items = json::array();
      for (const auto& [sha, id] : uploaded_) {
        if (r.query.find("sha256=" + sha) != std::string::npos) items.push_back({{"id", id}, {"sha256", sha}});
      }
      return Reply::ok(json{{"items", items}}.dump());
    });
    server_.on("POST", "/api/v1/resources/upload", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      // Numbered from the entries already held, so the first upload is img-1. Reading the size and
      // adding the entry happen under one lock, so two uploads cannot get the same id.
      const std::string id = "img-" + std::to_string(uploaded_.size() + 1);
      // Must come before front(), which is undefined on an empty vector.
      if (r.form_parts.empty()) return Reply::fail(400, "BAD_REQUEST", "no multipart parts");
      // The digest is taken from the first part, so the reuse query works only if the file is sent
      // before the type.
      uploaded_.emplace_back(sha256_hex(r.form_parts.front().content), id);
      return Reply::ok(json{{"id", id}, {"type", "image"}, {"status", "available"}}.dump());
    });
  }

  ChildResult run(std::vector<std::string> args) const {
    ChildSpec spec;
    spec.args = std::move(args);
    return sandbox_.run(spec);
  }

  // Declared first because accounts_ and sandbox_ are built from it, and members are constructed
  // in declaration order.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  CliSandbox sandbox_{server_.api_url()};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> uploaded_;
};

TEST_F(ImageUpload, UploadsOnceThenReusesTheSameBytes) {
  // Quotes and a backslash would upset a quoted filename in the part's header. Each of the three
  // becomes an underscore, giving he said _hi__.png.
  const fs::path file = sandbox_.work_dir() / "he said \"hi\"\\.png";
  write_file(file, "fake-png-bytes");
  ChildResult first = run({"image", "upload", "--file", file.string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "Image uploaded. Resource ID: img-1\n");

  ASSERT_EQ(server_.count("POST", "/api/v1/resources/upload"), 1u);
  RecordedRequest upload;
  for (auto& r : server_.requests()) {
    if (r.method == "POST") upload = r;
  }
  const std::string type = upload.header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=----tandrel-cli-")) << type;
  // The 9 skips "boundary="; what remains is the 16 characters of "----tandrel-cli-" and 36 more,
  // 52 in all.
  EXPECT_EQ(type.substr(type.find("boundary=") + 9).size(), 16u + 36u);
  // Exactly two parts: the file with its sanitised name and type, then the resource type.
  ASSERT_EQ(upload.form_parts.size(), 2u);
  const FormPart& part = upload.form_parts[0];
  EXPECT_EQ(part.name, "file");
  EXPECT_EQ(part.filename, "he said _hi__.png");
  EXPECT_EQ(part.content_type, "image/png");
  EXPECT_EQ(part.content, "fake-png-bytes");
  EXPECT_EQ(upload.form_parts[1].name, "type");
  EXPECT_EQ(upload.form_parts[1].content_type, "");
  EXPECT_EQ(upload.form_parts[1].content, "image");

  // Same bytes under another name: found by digest, nothing uploaded.
  const fs::path copy = sandbox_.work_dir() / "copy.png";
  write_file(copy, "fake-png-bytes");
  ChildResult again = run({"image", "upload", "--file", copy.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "Image already uploaded. Reusing resource ID: img-1\n");
  // The log was not cleared, so this is still the upload of the first run.
  EXPECT_EQ(server_.count("POST", "/api/v1/resources/upload"), 1u);
  // The lookup is the last request, so nothing follows a match, and one result is enough to
  // decide.
  EXPECT_EQ(server_.requests().back().target,
            "/api/v1/resources?type=image&source=upload&sha256=" + sha256_hex("fake-png-bytes") + "&page=1&pageSize=1");

  ChildResult as_json = run({"image", "upload", "--file", copy.string(), "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_EQ(json::parse(as_json.out),
            (json{{"id", "img-1"}, {"sha256", sha256_hex("fake-png-bytes")}, {"reused", true}}));
}

TEST_F(ImageUpload, RefusedFilesSendNothing) {
  const fs::path big = sandbox_.work_dir() / "big.png";
  write_file(big, "");
  // 104857601 is 100 * 1024 * 1024 + 1, one byte over the limit. Resizing extends the empty file
  // without the test having to write that much data.
  fs::resize_file(big, 104857601);
  ChildResult too_big = run({"image", "upload", "--file", big.string()});
  EXPECT_EQ(too_big.exit_code, 1);
  EXPECT_EQ(too_big.err, "tandrel-cli: image file exceeds the 100 MiB upload limit\n");
  ChildResult dir = run({"image", "upload", "--file", sandbox_.work_dir().string()});
  EXPECT_EQ(dir.err, "tandrel-cli: image file must not be a directory: " + sandbox_.work_dir().string() + "\n");
  // Only the resource routes are ruled out, which covers both the digest query and the upload.
  for (auto& r : server_.requests()) EXPECT_FALSE(r.path.starts_with("/api/v1/resources")) << r.target;

  // The command has no canvas options.
  ChildResult no_attach = run({"image", "upload", "--file", big.string(), "--no-attach"});
  // Exit code 2 marks a usage error. The same oversized file gave 1 above, so the options are
  // checked before the file.
  EXPECT_EQ(no_attach.exit_code, 2);
}

}  // namespace
}  // namespace tandrel::test
