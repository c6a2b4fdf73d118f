// Receipts, manifests, sessions and bindings are replaced whole, never rewritten in place: a hard
// link taken to the file while the program waits on a request still holds the old complete bytes
// after the program rewrote the file, and the path holds the new ones. A rewrite in place (open
// with truncation, write) would change what the link sees too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>

#include "logged_in_platform.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The logged-in platform with a second project, a sheet to upload, and a finished task whose
// results are a file and a file group on the CDN.
struct Platform : LoggedInPlatform {
  Platform() {
    accounts.add_project({"proj-2", "Other"});
    canvas.set_chunk_size(1000);
    write_file(work("noise.png"), noise_png(24));
    server.reply("GET", "/cdn/a.bin", Reply{200, "AAAA", "application/octet-stream"});
    server.reply("GET", "/cdn/member", Reply{200, "M", "application/octet-stream"});
    json group = {{"manifest",
                   {{"schemaVersion", 1},
                    {"kind", "model3d"},
                    {"entryPath", "m.bin"},
                    {"files", {{{"path", "m.bin"}, {"resourceId", "r1"}, {"sha256", sha256_hex("M")}}}}}},
                  {"resources", {{{"id", "r1"}, {"cdnUrl", server.base_url() + "/cdn/member"}}}}};
    server.reply("GET", "/api/v1/resources/g1/file-group", Reply::ok(group.dump()));
    json task = {
        {"id", "task-1"},
        {"status", "succeeded"},
        {"resultResources",
         {{{"id", "res-a"}, {"mimeType", "application/octet-stream"}, {"cdnUrl", server.base_url() + "/cdn/a.bin"}},
          {{"resourceId", "g1"}, {"metadata", {{"fileGroup", {{"kind", "model3d"}}}}}}}}};
    server.reply("GET", "/api/v1/generation/tasks/task-1", Reply::ok(task.dump()));
  }
  // The one canvas receipt of the account (its name is the random operation ID).
  fs::path receipt() const {
    const fs::path dir = sandbox.config_dir() / "deliveries" / sha256_hex(server.api_url()) / sha256_hex("user-1");
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".json") return entry.path();
    }
    return {};
  }
};

TEST(AtomicRewrites, TheOldVersionKeepsItsBytesUnderAHardLink) {
  struct Case {
    const char* name;
    std::function<void(Platform&)> prepare;
    std::vector<std::string> args;
    std::string method, path;  // the request during which the file is linked (its first one)
    std::function<fs::path(const Platform&)> file;
  };
  const Case cases[] = {
      {"canvas receipt",
       nullptr,
       {"image", "crop", "--file", "noise.png", "--x", "0", "--y", "0", "--width", "20", "--height", "20", "--output",
        "out.png", "--project-id", "proj-1"},
       "PUT",
       "/api/v1/resources/chunk-uploads/*",
       [](const Platform& p) { return p.receipt(); }},
      {"upload receipt",
       nullptr,
       {"resources", "upload", "--file", "noise.png", "--type", "image", "--receipt", "upload.json"},
       "PUT",
       "/api/v1/resources/chunk-uploads/*",
       [](const Platform& p) { return p.work("upload.json"); }},
      {"results manifest",
       nullptr,
       {"tasks", "download", "--task-id", "task-1", "--output-dir", "out"},
       "GET",
       "/cdn/a.bin",
       [](const Platform& p) { return p.work("out/manifest.json"); }},
      {"file-group receipt",
       nullptr,
       {"tasks", "download", "--task-id", "task-1", "--output-dir", "out"},
       "GET",
       "/cdn/member",
       [](const Platform& p) { return p.work("out/result-2-group/download-receipt.json"); }},
      {"batch manifest",
       [](Platform& p) {
         write_file(p.work("plan.json"), R"({"operation": {"type": "crop", "x": 0, "y": 0, "width": 8, "height": 8},
                                             "files": [{"file": "noise.png"}]})");
       },
       {"image", "batch", "--plan", "plan.json", "--output-dir", "runs", "--project-id", "proj-1"},
       "POST",
       "/api/v1/resources/chunk-uploads",
       [](const Platform& p) { return p.work("runs/manifest.json"); }},
      {"session",
       [](Platform& p) {
         p.session = write_logged_in_session(p.sandbox.config_dir(), p.server.api_url(), "user-1",
                                             p.accounts.access_token(), p.accounts.refresh_token(), 1);
       },
       {"projects", "list"},
       "POST",
       "/api/v1/auth/refresh",
       [](const Platform& p) { return p.session; }},
      {"binding",
       [](Platform& p) {
         ASSERT_EQ(p.sandbox.run({"projects", "use", "proj-1"}).exit_code, 0);
       },
       {"projects", "use", "proj-2"},
       "GET",
       "/api/v1/projects/proj-2",
       [](const Platform& p) { return p.work(".tandrel/project.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform p;
    if (c.prepare) c.prepare(p);
    std::mutex mu;
    fs::path linked;
    p.server.before(c.method, c.path, [&](const RecordedRequest&) {
      std::lock_guard lock(mu);
      if (!linked.empty()) return;
      const fs::path file = c.file(p);
      linked = p.sandbox.root() / "old-version";
      EXPECT_EQ(::link(file.c_str(), linked.c_str()), 0) << file;
    });
    ChildResult r = p.sandbox.run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(linked.empty());
    const std::string old_bytes = read_file(linked);
    const std::string new_bytes = read_file(c.file(p));
    EXPECT_NE(old_bytes, new_bytes);
    EXPECT_FALSE(json::parse(old_bytes, nullptr, false).is_discarded()) << old_bytes;
    EXPECT_FALSE(json::parse(new_bytes, nullptr, false).is_discarded()) << new_bytes;
  }
}

}  // namespace
}  // namespace tandrel::test
