// Temporaries of `image generate --wait --download` and `image trim-alpha` when a signal ends the
// program at chosen moments: SIGINT and SIGTERM still end it by the signal and leave nothing
// behind; after SIGKILL the next run in the same place removes what the killed one left, but not
// the temporaries of a run still going. The fake server holds a transfer still where a moment
// must be exact.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logged_in_platform.hpp"
#include "signal_moments.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

class Temporaries : public ::testing::Test, protected LoggedInPlatform {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    sandbox.extra_env().push_back("TMPDIR=" + tmp_.string());
    generation.publish("image.generate", {"nano_banana_2"});
    generation.add_cdn_file("a.png", a_png_, "image/png");
    generation.add_cdn_file("b.png", noise_png(8), "image/png");
    generation.plan_tasks({{"succeeded"}, {"a.png"}});
  }

  std::vector<std::string> generate(const std::string& output) const {
    return {"image",       "generate", "--model",    "nano_banana_2", "--prompt", "a cat",
            "--no-attach", "--wait",   "--download", "--output",      output};
  }

  // The result's bytes stop halfway; `on_pause` runs then, and the rest follows once it returns.
  void pause_result_halfway(std::function<void()> on_pause) {
    Reply half{200, a_png_, "image/png"};
    half.pause_after = a_png_.size() / 2;
    half.on_pause = std::move(on_pause);
    server.reply("GET", "/cdn/a.png", std::move(half));
  }

  void expect_no_temporaries() const {
    EXPECT_EQ(temporaries_below(sandbox.work_dir()), std::vector<std::string>{});
    EXPECT_EQ(temporaries_below(tmp_), std::vector<std::string>{});
  }

  const std::string a_png_ = noise_png(96);
  fs::path tmp_ = sandbox.root() / "tmp";
};

TEST_F(Temporaries, ASignalDuringImageGenerateDownloadLeavesNothing) {
  struct Moment {
    const char* what;
    std::string method, path;  // a request whose answer waits; none: the result's body halfway
  };
  const Moment moments[] = {
      {"task polled", "GET", "/api/v1/generation/tasks/*"},
      {"result asked for", "GET", "/cdn/a.png"},
      {"result half received", "", ""},
  };
  // The moment numbered `armed` sends `signal` and holds its answer back until the run has ended.
  auto armed = std::make_shared<std::atomic<int>>(-1);
  auto signal = std::make_shared<std::atomic<int>>(0);
  auto moment = [armed, signal](int index) {
    if (*armed != index) return;
    signal_running_child(*signal);
    for (int i = 0; i < 60'000 && *armed == index; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (int i = 0; i < 3; ++i) {
    if (moments[i].method.empty()) {
      pause_result_halfway([moment, i] { moment(i); });
    } else {
      server.before(moments[i].method, moments[i].path, [moment, i](const RecordedRequest&) { moment(i); });
    }
  }
  int n = 0;
  for (const int sent : {SIGINT, SIGTERM}) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(moments[i].what) + ", signal " + std::to_string(sent));
      const std::string output = "cat-" + std::to_string(++n) + ".png";
      *signal = sent;
      *armed = i;
      ChildResult r = sandbox.run(generate(output));
      *armed = -1;
      EXPECT_EQ(r.term_signal, sent) << r.err;
      EXPECT_FALSE(fs::exists(work(output)));
      expect_no_temporaries();
    }
  }
}

TEST_F(Temporaries, AKilledDownloadIsRemovedByTheNextRunButALiveOneIsKept) {
  auto kill = std::make_shared<std::atomic<bool>>(true);
  auto halfway = std::make_shared<Flag>();
  auto go_on = std::make_shared<Flag>();
  pause_result_halfway([kill, halfway, go_on] {
    if (*kill) {
      kill_running_child();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return;
    }
    halfway->set();
    go_on->wait();
  });
  ChildResult killed = sandbox.run(generate("killed.png"));
  ASSERT_EQ(killed.term_signal, SIGKILL);
  ASSERT_EQ(temporaries_below(sandbox.work_dir()).size(), 1u) << "the download under way is left";

  // One run stands still halfway through its download while another downloads beside it.
  *kill = false;
  ChildResult live;
  RunBeside first(*go_on, [&] { live = sandbox.run(generate("live.png")); });
  halfway->wait();
  const std::vector<std::string> live_temporaries = temporaries_below(sandbox.work_dir());
  ASSERT_EQ(live_temporaries.size(), 1u) << "the killed run's download was removed when the live one began";
  generation.plan_tasks({{"succeeded"}, {"b.png"}});
  ChildResult beside = sandbox.run(generate("beside.png"));
  EXPECT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_EQ(temporaries_below(sandbox.work_dir()), live_temporaries) << "the live run's download is kept";
  first.join();
  EXPECT_EQ(live.exit_code, 0) << live.err;
  EXPECT_EQ(read_file(work("live.png")), a_png_);
  EXPECT_FALSE(fs::exists(work("killed.png")));
  expect_no_temporaries();
}

// A picture large enough that writing it takes a moment, inside a transparent border to trim.
std::string bordered_noise_png(std::uint32_t side) {
  local::RgbaImage image(side, side);
  std::mt19937 rng(side);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint8_t* p = image.at(x, y);
      const bool inside = x >= 8 && y >= 8 && x + 8 < side && y + 8 < side;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(rng());
      p[3] = inside ? 255 : 0;
    }
  }
  auto png = local::encode_png(image).value();
  return std::string(png.begin(), png.end());
}

class TrimAlpha : public Temporaries {
 protected:
  void SetUp() override {
    Temporaries::SetUp();
    write_file(work("big.png"), bordered_noise_png(1800));
  }
  std::vector<std::string> trim(const std::string& output) const {
    return {"image", "trim-alpha", "--file", "big.png", "--output", output, "--no-attach"};
  }
  // Runs trim-alpha with `signal` sent while the output's temporary file exists. The write is
  // short, so a run that ends before the watcher sees it is tried again.
  ChildResult signalled_while_writing(int signal, const std::string& output) {
    const fs::path dir = sandbox.work_dir();
    ChildResult r;
    for (int attempt = 0; attempt < 8; ++attempt) {
      SignalWhen when(signal, [dir] { return appears_below(dir, ".tandrel-"); });
      r = sandbox.run(trim(output));
      if (when.stop() && r.term_signal == signal) return r;
      fs::remove(work(output));
    }
    ADD_FAILURE() << "the output's temporary file was never seen";
    return r;
  }
};

TEST_F(TrimAlpha, ASignalWhileReadingOrWritingLeavesNothing) {
  int n = 0;
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string written = "w-" + std::to_string(++n) + ".png";
    ChildResult r = signalled_while_writing(signal, written);
    EXPECT_EQ(r.term_signal, signal) << r.err;
    EXPECT_FALSE(fs::exists(work(written)));
    expect_no_temporaries();

    const std::string read = "r-" + std::to_string(n) + ".png";
    const auto start = std::chrono::steady_clock::now();
    SignalWhen early(signal,
                     [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(20); });
    ChildResult reading = sandbox.run(trim(read));
    EXPECT_TRUE(early.stop());
    EXPECT_EQ(reading.term_signal, signal) << reading.err;
    EXPECT_FALSE(fs::exists(work(read)));
    expect_no_temporaries();
  }
}

TEST_F(TrimAlpha, TheNextRunRemovesWhatAKilledOneLeft) {
  ChildResult killed = signalled_while_writing(SIGKILL, "killed.png");
  ASSERT_EQ(killed.term_signal, SIGKILL);
  ASSERT_EQ(temporaries_below(sandbox.work_dir()).size(), 1u) << "the kill left the output's temporary file";
  ChildResult next = sandbox.run(trim("next.png"));
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_TRUE(fs::exists(work("next.png")));
  expect_no_temporaries();
}

}  // namespace
}  // namespace tandrel::test
