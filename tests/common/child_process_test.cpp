/*
 * Runs real short-lived programs through RunningChild and checks how their end is seen, from
 * polling and timed waiting to destruction and a failed start. A poll has two layers: a failed
 * Result is an error, while an empty optional inside a good one means the child is still running.
 * The timing limits are wide so that a slow machine does not fail the tests.
 */
#include "common/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tandrel {
namespace {

// The caller closes the descriptor. One descriptor serves as all three streams of a child.
int null_fd() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

TEST(RunningChild, TryWaitPollsUntilTheChildEnds) {
  int null = null_fd();
  Result<RunningChild> child = RunningChild::start("/bin/sh", {"-c", "sleep 0.2; exit 3"}, null, null, null);
  ASSERT_TRUE(child) << child.error().full();
  // The shell sleeps 0.2 seconds first, so a poll straight after the start must come back empty
  // without blocking.
  Result<std::optional<ChildExit>> first = child->try_wait();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  std::optional<ChildExit> exit;
  // 500 rounds of 10 ms give the child at least five seconds to end before the test gives up.
  for (int i = 0; i < 500 && !exit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Result<std::optional<ChildExit>> polled = child->try_wait();
    ASSERT_TRUE(polled);
    exit = *polled;
  }
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->describe(), "exit status: 3");
  ::close(null);
}

// A poller sleeping between polls hears of the end at once, not at the end of its interval.
TEST(RunningChild, WaitForEndReturnsWhenTheChildEnds) {
  int null = null_fd();
  Result<RunningChild> child = RunningChild::start("/bin/sh", {"-c", "sleep 0.2; exit 3"}, null, null, null);
  ASSERT_TRUE(child) << child.error().full();
  // A wait shorter than the child's life must come back while it still runs, which the next poll
  // confirms.
  child->wait_for_end(std::chrono::milliseconds(1));
  Result<std::optional<ChildExit>> running = child->try_wait();
  ASSERT_TRUE(running && !running->has_value());
  const auto started = std::chrono::steady_clock::now();
  child->wait_for_end(std::chrono::minutes(2));
  // The child needs about 0.2 seconds and the limit is two minutes, so staying under 60 seconds
  // shows that its end woke the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // Waiting does not use up the exit status; it is still there for try_wait.
  Result<std::optional<ChildExit>> ended = child->try_wait();
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->describe(), "exit status: 3");
  ::close(null);
}

TEST(RunningChild, DroppingARunningChildKillsAndReapsIt) {
  int null = null_fd();
  const auto started = std::chrono::steady_clock::now();
  {
    Result<RunningChild> child = RunningChild::start("/bin/sleep", {"30"}, null, null, null);
    ASSERT_TRUE(child) << child.error().full();
    Result<std::optional<ChildExit>> running = child->try_wait();
    ASSERT_TRUE(running && !running->has_value());
  }
  // A destructor that let the program finish by itself would take about 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Nothing is left to reap: the child was killed and waited for by the destructor.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means the process has no children at all, so a child left behind by an earlier test
  // would also break this check.
  EXPECT_EQ(errno, ECHILD);
  ::close(null);
}

TEST(RunningChild, StartFailureIsTheSystemError) {
  int null = null_fd();
  // A program that cannot be run is an error of start itself, not a child with an exit status.
  Result<RunningChild> child = RunningChild::start("/nonexistent/program", {}, null, null, null);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().full(), "No such file or directory (os error 2)");
  ::close(null);
}

}  // namespace
}  // namespace tandrel
