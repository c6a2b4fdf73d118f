// Every request that creates or changes something, run by the packaged binary against a fake
// platform that takes the request and then closes the connection without answering: the request
// reaches the platform once, and the command fails with its recovery advice instead of sending it
// again or reporting success.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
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

// Walks a table of commands, dropping the connection on one chosen request per row, and checks
// that this request was logged once and that the error carries the expected advice. Each row gets
// a new platform and sandbox, is logged in if it needs to be, and runs its preparation. The path
// to drop is computed only then, because a retry path can depend on the operation ID that the
// preparation captured. The row's command runs last, with earlier requests in its sequence
// answered normally.
constexpr std::uint64_t kFarFutureMs = 4102444800000;  // 2100-01-01

// Cuts out the text between the tag and the end of its line: for `Canvas operation: op-7`, the tag
// takes 18 characters and the newline is at 22, so 4 characters are copied. Without a newline the
// count is huge and `substr` stops at the end of the string. A missing tag gives an empty string.
std::string operation_of(const std::string& err) {
  const std::string tag = "Canvas operation: ";
  auto at = err.find(tag);
  if (at == std::string::npos) return {};
  return err.substr(at + tag.size(), err.find('\n', at) - at - tag.size());
}

// A platform and configuration of their own for each row.
struct World {
  World() {
    fs::create_directories(sandbox.work_dir());
    accounts.add_project({"proj-1", "Game"});
    // Noise compresses badly, so the PNG spans several upload parts.
    local::RgbaImage img(24, 24);
    // The fixed seed gives every row the same image, so the number of parts does not vary.
    std::mt19937 rng(7);
    for (auto& b : img.pixels) b = static_cast<uint8_t>(rng());
    auto png = local::encode_png(img).value();
    write_file(sandbox.work_dir() / "noise.png",
               std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    // The image holds 24 x 24 x 4 = 2304 bytes of noise, and the 20 x 20 crop holds 1600. With
    // parts of 1000 bytes both need more than one, so the rows that drop part 2 have a part 2 to
    // drop.
    canvas.set_chunk_size(1000);
  }
  // Kept out of the constructor because the login rows must start without a session. Tokens are
  // issued first, since the session file has to hold the ones the platform will accept.
  void log_in() {
    accounts.issue_tokens();
    write_logged_in_session(sandbox.config_dir(), server.api_url(), "user-1", accounts.access_token(),
                            accounts.refresh_token(), kFarFutureMs);
  }
  ChildResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_data = std::nullopt) const {
    return sandbox.run(args, std::move(stdin_data));
  }
  // One command that goes through the whole delivery: it writes the crop, opens an upload, sends
  // the parts, completes it and attaches the result. The local rows drop these requests one at a
  // time.
  ChildResult crop() const {
    return run({"image", "crop", "--file", "noise.png", "--x", "0", "--y", "0", "--width", "20", "--height", "20",
                "--output", "out.png", "--overwrite", "--project-id", "proj-1"});
  }

  // The server is declared first because the fakes register with it and the sandbox takes its URL
  // during construction.
  FakeServer server;
  FakeAccounts accounts{server};
  FakeCanvas canvas{server, "proj-1"};
  CliSandbox sandbox{server.api_url()};
  std::string operation;  // of a delivery made before the row's command
};

// One creating request: what happens before (logged in unless the row logs in itself), the command
// whose request is dropped, the request, and the part of the error that tells the user what to do.
struct Case {
  const char* name;
  bool logged_in;
  // Runs after the login and before the drop is set up, so its own requests get normal answers.
  std::function<void(World&)> prepare;
  std::function<ChildResult(World&)> command;
  const char* method;
  // A function and not a string, because the path for a retried local attachment is known only
  // once the preparation has stored its operation ID.
  std::function<std::string(const World&)> path;
  std::string advice;
};

TEST(LostAnswer, EveryCreatingRequestIsSentOnceAndFails) {
  const std::string phone = "+8613900000000";
  const std::string canvas = "/api/v1/projects/proj-1/canvas/attachments";
  const std::string call = "call Tandrel API";
  const std::string local_advice = "local files are preserved; resume upload/append with canvas operation retry";
  // The helpers from here on return closures that copy their arguments, as the table calls them
  // long after the helper has returned.
  auto at = [](std::string path) { return [path](const World&) { return path; }; };
  auto nothing = [](World&) {};
  auto running = [](std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
    return [args, in](World& w) { return w.run(args, in); };
  };
  auto crop = [](World& w) { return w.crop(); };
  // Makes a successful delivery and keeps its operation ID for the retry. A failed assertion
  // leaves only this lambda, so the main loop has to check for it separately.
  auto delivered = [](World& w, std::vector<std::string> args) {
    ChildResult r = w.run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    w.operation = operation_of(r.err);
  };
  const std::vector<std::string> upload = {"resources", "upload", "--file",    "noise.png",
                                           "--type",    "image",  "--receipt", "up.json"};
  // Fixing the operation ID lets the retry path and the expected advice be written out in the
  // table.
  const std::vector<std::string> attach = {"canvas",        "attach", "--project-id",   "proj-1",
                                           "--resource-id", "res-1",  "--operation-id", "attach-op-1"};
  auto retry_operation = [](World& w) {
    return w.run({"canvas", "operation", "retry", "--operation-id", w.operation});
  };
  const std::vector<Case> cases = {
      {"send login code", false, nothing, running({"login", "--phone", phone}, "246810\n"), "POST",
       at("/api/v1/auth/phone/code/send"), call},
      {"verify login code", false, nothing, running({"login", "--phone", phone}, "246810\n"), "POST",
       at("/api/v1/auth/phone/verify"), call},
      {"refresh token", true, [](World& w) { w.accounts.expire_access_token(); }, running({"projects", "list"}), "POST",
       at("/api/v1/auth/refresh"), call},
      {"create project", true, nothing, running({"projects", "create", "--name", "Game 2"}), "POST",
       at("/api/v1/projects"), call},
      {"retry task", true,
       [](World& w) { w.server.reply("POST", "/api/v1/generation/tasks/task-9/retry", Reply::ok(R"({"id":"t"})")); },
       running({"tasks", "retry", "--task-id", "task-9"}), "POST", at("/api/v1/generation/tasks/task-9/retry"),
       "retry task task-9; inspect its status before attempting another mutation"},
      {"cancel task", true,
       [](World& w) { w.server.reply("POST", "/api/v1/generation/tasks/task-9/cancel", Reply::ok(R"({"id":"t"})")); },
       running({"tasks", "cancel", "--task-id", "task-9"}), "POST", at("/api/v1/generation/tasks/task-9/cancel"),
       "cancel task task-9; inspect its status before attempting another mutation"},
      {"open resource upload", true, nothing, running(upload), "POST", at("/api/v1/resources/chunk-uploads"), call},
      {"upload resource part", true, nothing, running(upload), "PUT",
       at("/api/v1/resources/chunk-uploads/up_1/parts/2"), call},
      {"complete resource upload", true, nothing, running(upload), "POST",
       at("/api/v1/resources/chunk-uploads/up_1/complete"), call},
      {"upload image", true,
       [](World& w) {
         // The empty list and the upload reply are registered before the loop sets the drop on the
         // upload route.
         w.server.reply("GET", "/api/v1/resources", Reply::ok(R"({"items":[]})"));
         w.server.reply("POST", "/api/v1/resources/upload", Reply::ok(R"({"id":"img-1","status":"available"})"));
       },
       running({"image", "upload", "--file", "noise.png"}), "POST", at("/api/v1/resources/upload"), call},
      {"attach resource", true, nothing, running(attach), "POST", at(canvas),
       "Query using canvas operation get --project-id proj-1 --operation-id attach-op-1. Do not repeat generation"},
      {"retry resource attachment", true, [&](World& w) { delivered(w, attach); }, retry_operation, "POST",
       at(canvas + "/attach-op-1/retry"), call},
      {"open local upload", true, nothing, crop, "POST", at("/api/v1/resources/chunk-uploads"), local_advice},
      {"upload local part", true, nothing, crop, "PUT", at("/api/v1/resources/chunk-uploads/up_1/parts/2"),
       local_advice},
      {"complete local upload", true, nothing, crop, "POST", at("/api/v1/resources/chunk-uploads/up_1/complete"),
       local_advice},
      {"attach local file", true, nothing, crop, "POST", at(canvas), local_advice},
      {"retry local attachment", true,
       [&](World& w) {
         // No `--overwrite` is needed here, because the new sandbox has no `out.png` yet.
         delivered(w, {"image", "crop", "--file", "noise.png", "--x", "0", "--y", "0", "--width", "20", "--height",
                       "20", "--output", "out.png", "--project-id", "proj-1"});
       },
       retry_operation, "POST",
       [canvas](const World& w) {
         // The attachment ID is derived from the operation: `local-` plus the first 48 of the 64
         // hex digits of the hash of the operation ID followed by `:0`. The test recomputes it to
         // know which path to drop.
         return canvas + "/local-" + sha256_hex(w.operation + ":0").substr(0, 48) + "/retry";
       },
       call},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per row keeps request counts, dropped routes and stored operations from carrying
    // over.
    World w;
    if (c.logged_in) w.log_in();
    c.prepare(w);
    // Without this check, a failed preparation would go on with an empty operation ID and give
    // misleading errors.
    if (::testing::Test::HasFatalFailure()) return;
    const std::string path = c.path(w);
    w.server.drop_connection(c.method, path);
    ChildResult r = c.command(w);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The dropped request is logged too, so a count of 1 means it arrived and was not sent again.
    EXPECT_EQ(w.server.count(c.method, path), 1u);
    EXPECT_NE(r.err.find(c.advice), std::string::npos) << r.err;
    // Ties the failure to the closed connection, so another error that prints the same advice
    // cannot pass the row.
    EXPECT_NE(r.err.find("Empty reply from server"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tandrel::test
