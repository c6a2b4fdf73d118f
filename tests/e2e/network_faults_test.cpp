// Answers that break the way networks and proxies break, met by the packaged binary: an HTML page
// in place of the platform's answer, an answer cut off mid-body, a download cut off mid-file. Each
// ends with a clear error, leaves no file under a final name, and a request that creates or pays
// is sent once. (Lost answers after a creating request, time-outs, the body cap, error envelopes
// and checksum mismatches are tested where they are built: lost_answer_test, transport_test,
// media_jobs_commands_test.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "logged_in_platform.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kGatewayPage = "<html><body><h1>502 Bad Gateway</h1></body></html>";

// Keeps the full body but sets the cut at half its size, so the body must be filled in before the
// call. A 4096-byte body is cut after 2048 bytes, leaving the client 2048 short. The reply is
// taken by value, so the caller's copy stays whole.
Reply cut_short(Reply reply) {
  reply.cut_after = reply.body.size() / 2;
  return reply;
}

class NetworkFaults : public ::testing::Test, protected LoggedInPlatform {
 protected:
  // The image command in the first test names this model.
  void SetUp() override { generation.publish("image.generate", {"nano_banana_2"}); }
  // Searches the whole work directory, subdirectories such as out/ included, for files ending in
  // .tmp. It returns paths rather than a count so that a failed comparison shows which files were
  // left.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(sandbox.work_dir())) {
      if (e.path().extension() == ".tmp") out.push_back(e.path().string());
    }
    return out;
  }
};

TEST_F(NetworkFaults, BrokenAnswersToTheTaskRequestAreNeverRepeated) {
  const json task = {{"success", true}, {"data", {{"id", "task-9"}, {"status", "queued"}}}};
  const struct {
    const char* name;
    Reply reply;
    std::string cause;
  } cases[] = {
      {"gateway page", Reply{502, kGatewayPage, "text/html"},
       "decode Tandrel API response: invalid JSON at line 1 column 1"},
      {"answer cut short", cut_short(Reply::json(200, task.dump())), "bytes remaining to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request count below must cover this case alone; requests logged by the previous case
    // would otherwise add to it.
    server.clear_log();
    server.reply("POST", "/api/v1/generation/tasks", c.reply);
    ChildResult r = sandbox.run({"image", "generate", "--model", "nano_banana_2", "--prompt", "a cat", "--project-id",
                                 "proj-1", "--output", "cat.png"});
    EXPECT_EQ(r.exit_code, 1);
    // The central check: a second POST could create, and charge for, a second task.
    EXPECT_EQ(server.count("POST", "/api/v1/generation/tasks"), 1u);
    const std::string tag = "Canvas operation: ";
    const auto at = r.err.find(tag);
    ASSERT_NE(at, std::string::npos) << r.err;
    // The operation id differs per run, so it is read from stderr: the text between the tag and
    // the end of that line. With the tag at 0 (18 characters) and the newline at 24, the id is the
    // 6 characters from 18. The assertion above must come first, since arithmetic on npos would
    // wrap around.
    const std::string op = r.err.substr(at + tag.size(), r.err.find('\n', at) - at - tag.size());
    // The same id has to appear twice, bare as the operation id and with the cli- prefix in the
    // idempotency key, so the user can find the task that may exist.
    EXPECT_NE(r.err.find("tandrel-cli: create task: the answer was lost after the request was sent, so the task may "
                         "have been created; find it with canvas operation get --project-id proj-1 --operation-id " +
                         op + " or tasks list (idempotency key cli-" + op + ") instead of generating again: "),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.ends_with(c.cause + "\n")) << r.err;
    EXPECT_FALSE(fs::exists(work("cat.png")));
  }
}

TEST_F(NetworkFaults, BrokenAnswersToReadsFailClearly) {
  const json task = {{"success", true}, {"data", {{"id", "task-1"}, {"status", "succeeded"}}}};
  const std::string url = server.api_url() + "/generation/tasks/task-1";
  const struct {
    const char* name;
    Reply reply;
    // The message is matched at both ends because the number of missing bytes between them depends
    // on the length of the dumped JSON. An empty end matches anything, leaving start to carry the
    // check.
    std::string start, end;
  } cases[] = {
      {"portal page", Reply{200, kGatewayPage, "text/html"},
       "tandrel-cli: decode Tandrel API response: invalid JSON at line 1 column 1\n", ""},
      {"answer cut short", cut_short(Reply::json(200, task.dump())),
       "tandrel-cli: call Tandrel API: error sending request for url (" + url + "): transfer closed with ",
       " bytes remaining to read\n"},
      {"redirect to a login page", Reply{302, "", "text/html", {{"Location", "https://login.example.invalid/"}}},
       "tandrel-cli: decode Tandrel API response: the API answered HTTP status 302, a redirect to "
       "https://login.example.invalid/, without a JSON body; API calls never follow redirects\n",
       ""},
      {"header of 8 MiB",
       Reply{200, task.dump(), "application/json", {{"X-Padding", std::string(std::size_t{8} << 20, 'a')}}},
       "tandrel-cli: call Tandrel API: error sending request for url (" + url +
           "): response header too large (a header line passed 100 KiB)\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("GET", "/api/v1/generation/tasks/task-1", c.reply);
    ChildResult r = sandbox.run({"tasks", "get", "--task-id", "task-1"});
    EXPECT_EQ(r.exit_code, 1);
    // A failed read prints nothing on stdout, so a script reading it never gets part of an answer.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.start) && r.err.ends_with(c.end)) << r.err;
  }
}

TEST_F(NetworkFaults, ADownloadCutShortIsRecordedAndLeavesNoFile) {
  const std::string kBytes = "application/octet-stream";
  // Two resources, so that one can arrive whole while the other breaks.
  const json task = {{"id", "task-1"},
                     {"status", "succeeded"},
                     {"resultResources",
                      {{{"id", "res-a"}, {"mimeType", kBytes}, {"cdnUrl", server.base_url() + "/cdn/a.bin"}},
                       {{"id", "res-b"}, {"mimeType", kBytes}, {"cdnUrl", server.base_url() + "/cdn/b.bin"}}}}};
  server.reply("GET", "/api/v1/generation/tasks/task-1", Reply::ok(task.dump()));
  server.reply("GET", "/cdn/a.bin", Reply{200, "AAAA", kBytes});
  // 4096 bytes cut in half give the 2048 remaining bytes in the exact message below.
  server.reply("GET", "/cdn/b.bin", cut_short(Reply{200, std::string(4096, 'B'), kBytes}));
  ChildResult r = sandbox.run({"tasks", "download", "--task-id", "task-1", "--output-dir", "out"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "tandrel-cli: task task-1; partial delivery recorded in out/manifest.json: download output: error "
            "sending request for url (" +
                server.base_url() + "/cdn/b.bin): transfer closed with 2048 bytes remaining to read\n");
  // The manifest must be valid JSON even after a failure, with its entries in the order of
  // resultResources: a.bin first, b.bin second.
  const json manifest = json::parse(read_file(work("out/manifest.json")));
  EXPECT_EQ(manifest["files"][0]["status"], "downloaded");
  EXPECT_EQ(manifest["files"][1]["status"], "failed");
  EXPECT_FALSE(fs::exists(work("out/result-2.bin")));
  // The partial data must not survive under a temporary name either.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tandrel::test
