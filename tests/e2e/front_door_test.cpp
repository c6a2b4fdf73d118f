// The packaged binary's front door: streams and exit statuses of help, version, usage errors, the
// converter route's argument check and a standard output that cannot be written.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <csignal>

#include "common/os_error.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

// Drives the packaged binary from the outside and compares exit status, standard output and
// standard error with fixed expectations. Most CLI checks are tables run through one CliSandbox
// per test, with no server behind it, since these answers need none. The last two tests leave the
// CLI out: one talks to FakeServer through a plain HTTP client, the other runs small system
// programs through run_child, so that a fault in the harness shows up here and not as a puzzling
// CLI failure.
TEST(FrontDoor, HelpVersionAndUsageErrorsGoToTheirStreams) {
  CliSandbox sandbox;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool on_stdout;
    std::string first_line_prefix;
  };
  // A command group given nothing prints its help on standard error with status 2, but once
  // --profile is present the same omission becomes a "requires a subcommand" error. Help that was
  // asked for goes to standard output with status 0.
  const Case cases[] = {
      {{"--version"}, 0, true, "tandrel-cli 1.2.1"},
      {{"-V"}, 0, true, "tandrel-cli 1.2.1"},
      {{"--help"}, 0, true, "Command-line prototype"},
      {{"help", "canvas"}, 0, true, "Read and operate on persisted canvas data"},
      {{"canvas", "--help"}, 0, true, "Read and operate on persisted canvas data"},
      {{"help", "image", "generate"}, 0, true, "Usage: tandrel-cli image generate [OPTIONS]"},
      {{"image", "help", "generate"}, 0, true, "Usage: tandrel-cli image generate [OPTIONS]"},
      {{"help"}, 0, true, "Command-line prototype"},
      {{"image"}, 2, false, "Usage: tandrel-cli image [OPTIONS] <COMMAND>"},
      {{}, 2, false, "Command-line prototype"},
      {{"canvas"}, 2, false, "Read and operate on persisted canvas data"},
      {{"--profile", "dev"}, 2, false, "error: 'tandrel-cli' requires a subcommand but one was not provided"},
      {{"canvas", "--profile", "dev"}, 2, false, "error: 'tandrel-cli canvas' requires a subcommand"},
      {{"nosuch"}, 2, false, "error: unrecognized subcommand 'nosuch'"},
      {{"models", "--json=true"}, 2, false, "error: unexpected value 'true' for '--json'"},
      {{"--profile", "a", "models", "--profile", "b"},
       2,
       false,
       "error: the argument '--profile <PROFILE>' cannot be used multiple times"},
      {{"canvas", "--version"}, 2, false, "error: unexpected argument '--version' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ChildResult r = sandbox.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    const std::string& shown = c.on_stdout ? r.out : r.err;
    const std::string& silent = c.on_stdout ? r.err : r.out;
    // rfind with position 0 can only match at the very start, so 0 means the stream begins with
    // the prefix; otherwise it gives npos.
    EXPECT_EQ(shown.rfind(c.first_line_prefix, 0), 0u) << shown;
    EXPECT_EQ(silent, "");
  }
}

TEST(FrontDoor, HelpNamesTheEnvironmentVariableButNeverItsValue) {
  CliSandbox sandbox;
  sandbox.extra_env().push_back("TANDREL_PHONE=+8613800000000");
  ChildResult r = sandbox.run({"login", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("[env: TANDREL_PHONE]"), std::string::npos) << r.out;
  // The search leaves out the +86 part, so the number is caught with or without its prefix.
  EXPECT_EQ(r.out.find("13800000000"), std::string::npos);
}

TEST(FrontDoor, UsageErrorsEndWithTheHint) {
  CliSandbox sandbox;
  ChildResult r = sandbox.run({"models", "--nope"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "error: unexpected argument '--nope' found\n\n"
            "Usage: tandrel-cli models [OPTIONS]\n\n"
            "For more information, try '--help'.\n");
}

TEST(FrontDoor, ConverterRouteNeedsExactlyFiveArguments) {
  CliSandbox sandbox;
  // The five include the program name. These lists make two, four and six, so both neighbours of
  // the right count are tried.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"__model-convert"}, {"__model-convert", "in", "fbx"}, {"__model-convert", "in", "fbx", "out", "extra"}}) {
    ChildResult r = sandbox.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tandrel-cli: invalid internal conversion arguments\n");
    EXPECT_EQ(r.out, "");
  }
  // The route is chosen by the first argument only, byte for byte.
  ChildResult upper = sandbox.run({"__MODEL-CONVERT", "a", "fbx", "b"});
  // This list has the right count, so only the spelling keeps it off the route; status 2 is the
  // ordinary parser's usage error, where the route's argument check gives 1.
  EXPECT_EQ(upper.exit_code, 2);
  ChildResult later = sandbox.run({"models", "__model-convert"});
  EXPECT_EQ(later.exit_code, 2);
  EXPECT_NE(later.err.find("unexpected argument '__model-convert' found"), std::string::npos);
}

TEST(FrontDoor, UnwritableStandardOutputFailsTheRun) {
  CliSandbox sandbox;
  // The line names the failure the write met, so a full disk is not reported as a vague I/O error.
  struct Case {
    StdoutMode mode;
    int cause;
  };
  const Case cases[] = {
      {StdoutMode::Closed, EBADF},
      {StdoutMode::BrokenPipe, EPIPE},
      {StdoutMode::Full, ENOSPC},
  };
  for (const Case& c : cases) {
    ChildSpec spec;
    spec.args = {"--version"};
    spec.stdout_mode = c.mode;
    ChildResult r = sandbox.run(spec);
    EXPECT_EQ(r.exit_code, 1);
    // For the broken pipe this also requires the process to outlive SIGPIPE, or it could not print
    // the line and exit with 1.
    EXPECT_EQ(r.err, "tandrel-cli: write standard output: " + os_error_text(c.cause) + "\n");
  }
}

TEST(FakeServerHarness, AnswersScriptedRepliesAndRecords) {
  FakeServer server;
  // Two replies serve three requests below: the last one repeats once the list is used up, giving
  // 1, 2, 2.
  server.script("GET", "/api/v1/ping", {Reply::ok("1"), Reply::ok("2")});
  server.on("POST", "/api/v1/items/*", [](const RecordedRequest& r) { return Reply::ok("\"" + r.path + "\""); });
  // This path also fits the wildcard above; the 409 expected later shows that the exact route
  // answers it. The lambda is called on the spot to build a reply with a delay.
  server.reply("POST", "/api/v1/items/slow", [] {
    Reply r = Reply::fail(409, "BUSY", "later");
    r.delay = std::chrono::milliseconds(20);
    return r;
  }());
  httplib::Client client("127.0.0.1", server.port());
  std::vector<std::string> bodies;
  for (const char* target : {"/api/v1/ping?x=1", "/api/v1/ping", "/api/v1/ping"}) {
    auto res = client.Get(target, {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(res);
    bodies.push_back(res->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"success":true,"data":1})", R"({"success":true,"data":2})",
                                              R"({"success":true,"data":2})"}));
  // The escaped slash is decoded before matching, so the path becomes items/a/b and the wildcard
  // has to span more than one segment.
  auto item = client.Post("/api/v1/items/a%2Fb", R"({"k":1})", "application/json");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->body, R"({"success":true,"data":"/api/v1/items/a/b"})");
  auto slow = client.Post("/api/v1/items/slow", "", "application/json");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 409);
  auto missing = client.Get("/api/v1/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body,
            R"({"success":false,"error":{"code":"NOT_FOUND","message":"no fake route for GET /api/v1/missing"}})");

  EXPECT_EQ(server.count("GET", "/api/v1/ping"), 3u);
  auto log = server.requests();
  // Three pings, two posts and the unrouted request make six: a 404 is logged too. Stopping here
  // on a wrong size protects the indexing below.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].query, "x=1");
  EXPECT_EQ(log[0].target, "/api/v1/ping?x=1");
  EXPECT_EQ(log[0].header("authorization"), "Bearer t");
  EXPECT_EQ(log[3].method, "POST");
  EXPECT_EQ(log[3].body, R"({"k":1})");
  server.clear_log();
  EXPECT_TRUE(server.requests().empty());
}

TEST(ChildRunnerHarness, FeedsStdinPassesEnvironmentAndTimesOut) {
  ChildSpec cat;
  cat.program = "/bin/cat";
  cat.stdin_data = std::string(200000, 'x');  // more than a pipe buffer
  // cat writes while it is still reading, so the runner has to feed input and drain output
  // together; sending everything first would leave both sides blocked on full pipes.
  ChildResult echoed = run_child(cat);
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_EQ(echoed.out.size(), 200000u);

  ChildSpec env;
  env.program = "/usr/bin/env";
  env.env = {"ONLY=this"};
  // Exact equality shows that the child gets the given list alone and inherits nothing from the
  // test process.
  EXPECT_EQ(run_child(env).out, "ONLY=this\n");

  ChildSpec slow;
  slow.program = "/bin/sleep";
  slow.args = {"10"};
  // Far below the ten seconds of sleep, so the child can only end by being killed.
  slow.timeout = std::chrono::milliseconds(200);
  ChildResult killed = run_child(slow);
  EXPECT_TRUE(killed.timed_out);
  EXPECT_EQ(killed.term_signal, SIGKILL);
}

}  // namespace
}  // namespace tandrel::test
