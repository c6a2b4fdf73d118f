// The progress line, seen by running the binary with its standard error on a pseudo-terminal: a
// download from the fake CDN, a task wait and a large local resize show it; pipes, TERM=dumb and a
// --json result sharing the terminal see nothing of it; and every run leaves exactly the bytes a
// run without a terminal prints once the line's drawings are taken out.
//
// Nothing here depends on how fast the machine is: a transfer stands still on the server until
// the line has appeared, a wait goes on until then, and where the work cannot be held back the
// test-only TANDREL_PROGRESS_DELAY_MS=0 makes work show as soon as it begins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>

#include "local/image_codec.hpp"
#include "local/local_image.hpp"
#include "signal_moments.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"
#include "support/terminal.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr std::string_view kClear = "\r\x1b[K";
constexpr std::size_t kMiB = 1u << 20;

bool shows_line(const std::string& output, std::string_view text) {
  for (const std::string& line : split_progress(output).lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class ProgressOnATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir() / "terminal");
    fs::create_directories(sandbox_.work_dir() / "pipe");
    accounts_.log_in(sandbox_.config_dir(), server_.api_url());
    const json task{{"id", "task-1"},
                    {"status", "succeeded"},
                    {"resultResources",
                     {{{"resourceId", "res-a"},
                       {"mimeType", "application/zip"},
                       {"cdnUrl", server_.base_url() + "/cdn/big.zip"}}}}};
    server_.reply("GET", "/api/v1/generation/tasks/task-1", Reply::ok(task.dump()));
  }

  // The CDN answer: 2 MiB that stop after the first one until seen_ is set.
  void serve_paused_download() {
    Reply cdn{200, std::string(2 * kMiB, 'z'), "application/zip"};
    cdn.pause_after = kMiB;
    cdn.on_pause = [this] { seen_.wait(); };
    server_.reply("GET", "/cdn/big.zip", std::move(cdn));
  }

  // `args` run in work/terminal with standard error (or both streams) on a terminal, and in
  // work/pipe without one, so both runs print the same relative paths.
  ChildSpec on_terminal(std::vector<std::string> args, Terminal terminal = Terminal::stderr_only,
                        std::vector<std::string> env = {"TERM=xterm-256color"}) const {
    ChildSpec spec;
    spec.args = std::move(args);
    spec.env = sandbox_.base_env();
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    spec.cwd = sandbox_.work_dir() / "terminal";
    spec.terminal = terminal;
    return spec;
  }
  ChildResult in_pipes(std::vector<std::string> args) const {
    ChildSpec spec;
    spec.args = std::move(args);
    spec.env = sandbox_.base_env();
    spec.env.emplace_back("TERM=xterm-256color");
    spec.cwd = sandbox_.work_dir() / "pipe";
    return sandbox_.run(spec);
  }

  // What the test waits to see; the server's handlers wait for it too, so it outlives the server.
  Flag seen_;
  FakeServer server_;
  FakeAccounts accounts_{server_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(ProgressOnATerminal, ADownloadShowsBytesOfTotalAndLeavesTheOtherBytesAsTheyAre) {
  Flag& seen = seen_;
  serve_paused_download();
  const std::vector<std::string> args = {"tasks", "download", "--task-id", "task-1", "--output-dir", "out"};
  ChildSpec spec = on_terminal(args);
  spec.on_err = [&](const std::string& err) {
    if (shows_line(err, "download result-1.zip: 1.0 MiB of 2.0 MiB")) seen.set();
  };
  const ChildResult shown = sandbox_.run(spec);
  const bool appeared = seen.is_set();
  seen.set();
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_TRUE(appeared) << shown.err;
  EXPECT_TRUE(shown.err.ends_with(kClear)) << "the line is cleared when the download ends";
  EXPECT_EQ(fs::file_size(sandbox_.work_dir() / "terminal/out/result-1.zip"), 2 * kMiB);

  const ChildResult piped = in_pipes(args);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_FALSE(split_progress(shown.err).text_on_line);
  EXPECT_EQ(split_progress(shown.err).text, piped.err);
  EXPECT_EQ(shown.out, piped.out);
  EXPECT_EQ(piped.err.find_first_of("\r\x1b"), std::string::npos);
}

TEST_F(ProgressOnATerminal, AWaitShowsTheServersStatusPhaseAndProgress) {
  Flag& seen = seen_;
  server_.on("GET", "/api/v1/generation/tasks/task-1", [&](const RecordedRequest&) {
    if (seen.is_set()) return Reply::ok(R"({"id":"task-1","status":"succeeded","phase":"done"})");
    return Reply::ok(R"({"id":"task-1","status":"running","phase":"upscaling","progress":40})");
  });
  const std::vector<std::string> args = {"tasks", "wait", "--task-id", "task-1", "--poll-interval", "20ms"};
  ChildSpec spec = on_terminal(args);
  spec.on_err = [&](const std::string& err) {
    if (shows_line(err, "task task-1: running, upscaling, 40%")) seen.set();
  };
  const ChildResult shown = sandbox_.run(spec);
  const bool appeared = seen.is_set();
  seen.set();
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_TRUE(appeared) << shown.err;
  EXPECT_EQ(split_progress(shown.err).text, "");
  EXPECT_EQ(shown.out, "Task: task-1\nStatus: succeeded\nPhase: done\n");
}

TEST_F(ProgressOnATerminal, CtrlCClearsTheLineAndStillEndsTheProgramBySignal) {
  Flag& seen = seen_;
  serve_paused_download();
  ChildSpec spec = on_terminal({"tasks", "download", "--task-id", "task-1", "--output-dir", "out"});
  // The transfer stands still until the program has been interrupted.
  spec.on_err = [&](const std::string& err) {
    if (!seen.is_set() && shows_line(err, "download result-1.zip")) {
      signal_running_child(SIGINT);
      seen.set();
    }
  };
  const ChildResult interrupted = sandbox_.run(spec);
  seen.set();
  EXPECT_EQ(interrupted.term_signal, SIGINT) << interrupted.err;
  EXPECT_TRUE(interrupted.err.ends_with(kClear)) << interrupted.err;
}

TEST_F(ProgressOnATerminal, ShownOnlyWhereSomeoneWatchesTheLineAlone) {
  server_.reply("GET", "/cdn/big.zip", Reply{200, std::string(kMiB, 'z'), "application/zip"});
  const std::string instant = "TANDREL_PROGRESS_DELAY_MS=0";
  struct Case {
    const char* what;
    Terminal terminal;
    std::vector<std::string> env;
    bool json;
    bool shown;
  };
  const Case cases[] = {
      {"stderr on a terminal", Terminal::stderr_only, {"TERM=xterm", instant}, false, true},
      {"--json result to a pipe", Terminal::stderr_only, {"TERM=xterm", instant}, true, true},
      {"one terminal, text result", Terminal::stdout_and_stderr, {"TERM=xterm", instant}, false, true},
      {"one terminal, --json result", Terminal::stdout_and_stderr, {"TERM=xterm", instant}, true, false},
      {"TERM=dumb", Terminal::stderr_only, {"TERM=dumb", instant}, false, false},
      {"no TERM", Terminal::stderr_only, {instant}, false, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"tasks",  "download",     "--task-id",
                                     "task-1", "--output-dir", "out-" + std::to_string(++run)};
    if (c.json) args.emplace_back("--json");
    const ChildResult r = sandbox_.run(on_terminal(args, c.terminal, c.env));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const TerminalOutput terminal = split_progress(r.err);
    if (c.shown) {
      EXPECT_THAT(terminal.lines, Contains(HasSubstr("download result")));
    } else {
      EXPECT_EQ(r.err.find_first_of("\r\x1b"), std::string::npos) << r.err;
    }
    if (c.terminal == Terminal::stdout_and_stderr) {
      EXPECT_THAT(terminal.text, AllOf(HasSubstr("out-" + std::to_string(run)), Not(HasSubstr("\x1b"))));
    }
  }
}

TEST_F(ProgressOnATerminal, ALargeLocalResizeShowsTheImageItReads) {
  local::RgbaImage image(3000, 2000);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7);
  auto png = local::encode_png(image);
  ASSERT_TRUE(png.ok());
  for (const char* dir : {"terminal", "pipe"}) {
    ASSERT_TRUE(write_new_file(sandbox_.work_dir() / dir / "in.png", *png, Sync::no).ok());
  }
  const std::vector<std::string> args = {"image",    "resize", "--file",   "in.png",  "--width",    "1200",
                                         "--height", "800",    "--output", "out.png", "--no-attach"};
  const ChildResult shown =
      sandbox_.run(on_terminal(args, Terminal::stderr_only, {"TERM=xterm", "TANDREL_PROGRESS_DELAY_MS=0"}));
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const TerminalOutput terminal = split_progress(shown.err);
  EXPECT_THAT(terminal.lines, Contains(HasSubstr("read in.png: ")));
  EXPECT_TRUE(shown.err.ends_with(kClear));

  const ChildResult piped = in_pipes(args);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(terminal.text, piped.err);
  EXPECT_FALSE(terminal.text_on_line);
  EXPECT_EQ(shown.out, piped.out);
  EXPECT_THAT(piped.out, Not(IsEmpty()));
}

// A notice that comes while the line is shown (the canvas delivery of a grid split, which is still
// under way) clears the line first; the line may come back after it.
TEST(ProgressWithNotices, ANoticeClearsTheLineBeforeItIsPrinted) {
  FakeServer server;
  FakeAccounts accounts{server};
  FakeCanvas canvas{server, "proj-1"};
  CliSandbox sandbox{server.api_url()};
  fs::create_directories(sandbox.work_dir());
  accounts.add_project({"proj-1", "Game"});
  accounts.log_in(sandbox.config_dir(), server.api_url());
  local::RgbaImage image(64, 64);
  auto png = local::encode_png(image);
  ASSERT_TRUE(png.ok());
  ASSERT_TRUE(write_new_file(sandbox.work_dir() / "in.png", *png, Sync::no).ok());

  ChildSpec spec;
  spec.args = {"image",     "grid-split", "--file",       "in.png", "--rows",       "2",
               "--columns", "2",          "--output-dir", "tiles",  "--project-id", "proj-1"};
  spec.env = sandbox.base_env();
  spec.env.insert(spec.env.end(), {"TERM=xterm", "TANDREL_PROGRESS_DELAY_MS=0"});
  spec.terminal = Terminal::stderr_only;
  const ChildResult r = sandbox.run(spec);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const TerminalOutput terminal = split_progress(r.err);
  EXPECT_THAT(terminal.lines, Contains(HasSubstr("grid split in.png: ")));
  EXPECT_THAT(terminal.text, HasSubstr("Canvas operation: "));
  EXPECT_FALSE(terminal.text_on_line) << r.err;
}

}  // namespace
}  // namespace tandrel::test
