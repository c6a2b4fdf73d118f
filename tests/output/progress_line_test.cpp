// The progress line against a fake clock and a recorded terminal: when work shows and how often it
// is redrawn, what each kind of work reads, notices printed around it, nested work, text from
// outside made harmless, and the decision whether a run shows progress at all.
#include "output/progress_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "output/terminal_progress.hpp"
#include "support/terminal.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// A drawing is a carriage return, the text, then the escape that erases to the end of the line.
// With no text between the two the row is left blank, so bytes that end in exactly this sequence
// show that the line was taken away and not redrawn since.
constexpr std::string_view kClear = "\r\x1b[K";

// Stands in for the terminal: what the line writes piles up in `bytes`, and the width is asked for
// through a callback. Both callbacks hold `this`, so a Screen must stay where it is and outlive
// the ProgressLine that was given its terminal.
struct Screen {
  std::string bytes;
  std::size_t columns = 100;
  ProgressTerminal terminal() {
    return {[this](std::string_view b) { bytes.append(b); }, [this] { return columns; }};
  }
  // Splits the recorded bytes into the separate drawings, so a test can count redraws or look at
  // the last one.
  std::vector<std::string> lines() const { return test::split_progress(bytes).lines; }
};

class ProgressLineTest : public ::testing::Test {
 protected:
  FakeTime time_;
  Screen screen_;
};

// 300 ms and 199 ms make 499, one short of the half second. Work that ends before it was ever
// drawn writes nothing at all, not even the clearing sequence.
TEST_F(ProgressLineTest, QuickWorkStaysSilentAndLongerWorkShowsAfterHalfASecond) {
  ProgressLine line(time_, screen_.terminal());
  std::uint64_t quick = line.begin("task 1");
  time_.advance(300ms);
  line.update(quick, ProgressUpdate{.status = "running"});
  time_.advance(199ms);
  line.tick();
  line.end(quick);
  EXPECT_EQ(screen_.bytes, "");

  std::uint64_t slow = line.begin("task 2");
  time_.advance(499ms);
  line.tick();
  EXPECT_EQ(screen_.bytes, "");
  time_.advance(1ms);
  line.tick();
  // Exactly 500 ms is enough to show. The elapsed time is cut to whole seconds, hence 0s.
  EXPECT_EQ(screen_.bytes, "\rtask 2: 0s\x1b[K");
  EXPECT_TRUE(line.shown());
  line.end(slow);
  EXPECT_TRUE(screen_.bytes.ends_with(kClear));
  EXPECT_FALSE(line.shown());
}

TEST_F(ProgressLineTest, RedrawsAtMostTenTimesASecondAndOnlyWhenTheTextChanges) {
  ProgressLine line(time_, screen_.terminal());
  std::uint64_t work = line.begin("download a.bin");
  time_.advance(500ms);
  // The updates come every 10 ms from 500 to 1490 ms, each with a new count. With 100 ms between
  // drawings, those at 500, 600 and so on up to 1400 ms get through, which makes ten.
  for (std::uint64_t i = 0; i < 100; ++i) {
    line.update(work, ProgressUpdate{.done = i * 1000, .total = 1'000'000});
    time_.advance(10ms);
  }
  EXPECT_EQ(screen_.lines().size(), 10u);

  // Nothing new to say: no redraw, however often it is asked.
  Screen quiet;
  // The clock already stands at 1500 ms here, but the age of work counts from its own begin. At
  // 500 and 700 ms the text is "task 3: 0s" both times, and an empty status adds nothing to it, so
  // one drawing is all there is.
  ProgressLine waiting(time_, quiet.terminal());
  std::uint64_t task = waiting.begin("task 3");
  time_.advance(500ms);
  waiting.tick();
  time_.advance(200ms);
  waiting.tick();
  waiting.update(task, ProgressUpdate{.status = ""});
  EXPECT_EQ(quiet.lines().size(), 1u);
}

TEST_F(ProgressLineTest, WhatEachKindOfWorkShows) {
  struct Step {
    std::chrono::milliseconds at;
    ProgressUpdate update;
  };
  // Step times and `shown_at` are points on the fake clock, not gaps between steps, so they must
  // not go backwards within a case.
  struct Case {
    const char* title;
    std::vector<Step> steps;
    std::chrono::milliseconds shown_at;
    std::string expected;
  };
  const std::uint64_t MiB = 1 << 20;
  // A phase equal to the status is printed once and 140 percent is capped at 100. A rate needs two
  // samples: 1 MiB between 500 and 1500 ms is 1.0 MiB/s, and the 3 MiB still to come give "3s
  // left" in place of the elapsed time. Without a total there is no estimate, so the elapsed time
  // stays, and a single sample gives no rate. Counts with a unit get neither rate nor estimate.
  const Case cases[] = {
      {"task t1",
       {{0ms, {.status = "running", .phase = "upscaling", .percent = 40}}},
       2500ms,
       "task t1: running, upscaling, 40%, 2s"},
      {"job j1", {{0ms, {.status = "queued", .phase = "queued", .percent = 140}}}, 61s, "job j1: queued, 100%, 1m 01s"},
      {"download a.bin",
       {{500ms, {.done = 0, .total = 4 * MiB}}, {1500ms, {.done = MiB, .total = 4 * MiB}}},
       1500ms,
       "download a.bin: 1.0 MiB of 4.0 MiB, 1.0 MiB/s, 3s left"},
      {"download b.bin",
       {{500ms, {.done = 0}}, {1500ms, {.done = 512 * 1024}}},
       1500ms,
       "download b.bin: 512.0 KiB, 512.0 KiB/s, 1s"},
      {"upload c.bin", {{600ms, {.done = 100, .total = 200}}}, 600ms, "upload c.bin: 100 B of 200 B, 0s"},
      {"grid split a.png",
       {{1s, {.unit = "tiles written", .done = 3, .total = 9}}},
       3700ms,
       "grid split a.png: tiles written 3 of 9, 3s"},
      {"resize a.gif", {{1s, {.unit = "frames", .done = 4}}}, 2h, "resize a.gif: frames 4, 2h 00m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Screen screen;
    FakeTime time;
    ProgressLine line(time, screen.terminal());
    // Moves the clock to the point `t` by advancing the difference from where it stands now.
    const auto at = [&time](std::chrono::milliseconds t) {
      time.advance(t - std::chrono::duration_cast<std::chrono::milliseconds>(time.now() - SteadyTime{}));
    };
    std::uint64_t work = line.begin(c.title);
    for (const Step& step : c.steps) {
      at(step.at);
      line.update(work, step.update);
    }
    at(c.shown_at);
    line.tick();
    ASSERT_FALSE(screen.lines().empty());
    // Updates may have drawn on the way, as the download does at 500 ms, so only the last drawing
    // is compared.
    EXPECT_EQ(screen.lines().back(), c.expected);
  }
}

TEST_F(ProgressLineTest, ANoticeClearsTheLineAndTheLineComesBackAfterIt) {
  ProgressLine line(time_, screen_.terminal());
  // With no line on screen the notice is written alone, without a clearing sequence around it.
  line.around([&] { screen_.bytes += "Task: a\n"; });
  EXPECT_EQ(screen_.bytes, "Task: a\n");

  std::uint64_t work = line.begin("task a");
  time_.advance(500ms);
  line.tick();
  screen_.bytes.clear();
  line.around([&] { screen_.bytes += "Canvas op-1: pending\n"; });
  // The line is erased first, or the notice would run on from the progress text. It comes back at
  // once, although no time has passed since the last drawing and the text is the same.
  EXPECT_EQ(screen_.bytes, "\r\x1b[KCanvas op-1: pending\n\rtask a: 0s\x1b[K");
  line.end(work);
}

TEST_F(ProgressLineTest, TheInnermostWorkThatHasRunHalfASecondIsShown) {
  ProgressLine line(time_, screen_.terminal());
  std::uint64_t outer = line.begin("batch");
  line.update(outer, ProgressUpdate{.unit = "item", .done = 1, .total = 2});
  time_.advance(600ms);
  line.tick();
  std::uint64_t inner = line.begin("read a.png");
  time_.advance(200ms);
  line.tick();
  // The inner work is only 200 ms old, so the outer one keeps the line until the inner reaches 500
  // ms.
  EXPECT_EQ(screen_.lines().back(), "batch: item 1 of 2, 0s");
  time_.advance(300ms);
  line.tick();
  EXPECT_EQ(screen_.lines().back(), "read a.png: 0s");
  line.end(inner);
  EXPECT_TRUE(screen_.bytes.ends_with(kClear));
  time_.advance(100ms);
  line.tick();
  // The outer work kept its own start: 600, 200, 300 and 100 ms make 1200, shown as 1s.
  EXPECT_EQ(screen_.lines().back(), "batch: item 1 of 2, 1s");
  line.end(outer);
  EXPECT_TRUE(screen_.bytes.ends_with(kClear));
}

TEST_F(ProgressLineTest, TextFromOutsideCannotMoveTheCursorOrWrapTheLine) {
  // Each control character becomes one question mark, and so do the two bytes of U+009B together
  // and the stray 0xff. What followed the escape stays as harmless plain text.
  EXPECT_EQ(terminal_safe("task \x1b[2J\a\r\n\x7f\xc2\x9b\xff é", 100), "task ?[2J?????? é");
  EXPECT_EQ(terminal_safe("abcdef", 4), "abcd");
  // The limit counts columns: "ab" and one wide character fill four, and the second would need a
  // sixth, so it is dropped whole.
  EXPECT_EQ(terminal_safe("ab\xe6\x97\xa5\xe6\x9c\xac", 5), "ab\xe6\x97\xa5");  // wide characters take two

  screen_.columns = 12;
  ProgressLine line(time_, screen_.terminal());
  std::uint64_t work = line.begin("task \x1b]0;owned\a");
  time_.advance(500ms);
  line.tick();
  // Eleven columns of twelve are used. The last one stays free so that the terminal does not wrap.
  EXPECT_EQ(screen_.lines().back(), "task ?]0;ow");
  line.end(work);
}

TEST(ProgressFormat, BytesAndElapsedTimes) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1.0 KiB");
  // One byte short of a MiB would round to 1024.0 KiB, so it moves up to the next unit. Times are
  // cut instead of rounded, as 59999 ms shows, and a negative one reads 0s.
  EXPECT_EQ(format_bytes((1u << 20) - 1), "1.0 MiB");
  EXPECT_EQ(format_bytes(1536u << 20), "1.5 GiB");
  EXPECT_EQ(format_elapsed(59999ms), "59s");
  EXPECT_EQ(format_elapsed(65s), "1m 05s");
  EXPECT_EQ(format_elapsed(3599s), "59m 59s");
  EXPECT_EQ(format_elapsed(3720s), "1h 02m");
  EXPECT_EQ(format_elapsed(-5s), "0s");
}

TEST(ProgressWanted, OnlyForATerminalThatIsNotSharedWithAJsonResult) {
  const test::PseudoTerminal pty = test::open_pseudo_terminal();
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int tty = pty.terminal, pipe = pipe_ends[1];
  // The first descriptor takes the result and the second the progress. JSON matters only when both
  // lead to the same terminal, where the line would mix with the document.
  EXPECT_TRUE(progress_wanted(pipe, tty, "xterm", false));
  EXPECT_TRUE(progress_wanted(pipe, tty, "xterm", true));
  EXPECT_TRUE(progress_wanted(tty, tty, "xterm", false));
  EXPECT_FALSE(progress_wanted(tty, tty, "xterm", true));
  const int again = ::dup(tty);  // the same terminal through another descriptor
  // The descriptor numbers differ here, so comparing them would not be enough to notice the shared
  // terminal.
  EXPECT_FALSE(progress_wanted(again, tty, "xterm", true));
  EXPECT_FALSE(progress_wanted(tty, pipe, "xterm", false));
  EXPECT_FALSE(progress_wanted(pipe, tty, "dumb", false));
  EXPECT_FALSE(progress_wanted(pipe, tty, "", false));
  EXPECT_FALSE(progress_wanted(pipe, tty, nullptr, false));
  for (int fd : {again, pipe_ends[0], pipe_ends[1], pty.master, pty.terminal}) ::close(fd);
}

}  // namespace
}  // namespace tandrel
