/*
 * Checks the two kinds of lock: one on a file beside the target, which waits for its holder, and
 * one on a directory, which answers at once. Holders are made through a separate descriptor or a
 * forked process, since flock conflicts between open file descriptions. Where the waiting is
 * measured in steps, a FakeTime serves as both clock and sleeper, so forty seconds pass without
 * delay.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "scratch.hpp"

namespace tandrel::platform {
namespace {

using test::ScratchDir;

// A holder of the lock through its own open file description, as another process would be.
int hold_lock(const std::filesystem::path& lock_file) {
  // The descriptor belongs to the caller, and closing it is what lets the lock go.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  // Non-blocking, so a lock that is already taken fails the check instead of hanging the test.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

TEST(FileLock, CreatesAnEmptyPrivateLockFileThatOutlivesTheGuard) {
  ScratchDir dir;
  const auto target = dir / "env/accounts/a.json";
  {
    auto guard = lock_file_for_update(target);
    ASSERT_TRUE(guard.ok()) << guard.error().full();
    EXPECT_TRUE(guard->held());
    // Locking makes the ".lock" file and its parent directories, never the target itself.
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "env/accounts/a.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat((dir / "env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Released: a new lock is taken at once.
  FakeTime time;
  auto again = lock_file_for_update(target, time, time);
  ASSERT_TRUE(again.ok());
  // No sleep means the first attempt got the lock. The lock file left behind does not count as
  // held.
  EXPECT_EQ(time.sleeps(), 0);
}

TEST(FileLock, WaitsInStepsOf100msUntilReleased) {
  ScratchDir dir;
  const auto target = dir / "session.json";
  int holder = hold_lock(lock_path_for(target));
  FakeTime time;
  time.on_sleep([&] {
    // Runs inside the 25th sleep, so the attempt right after it succeeds, at 2.5 s on the fake
    // clock.
    if (time.sleeps() == 25) ::close(holder);
  });
  auto guard = lock_file_for_update(target, time, time);
  ASSERT_TRUE(guard.ok()) << guard.error().full();
  EXPECT_EQ(time.sleeps(), 25);
}

TEST(FileLock, GivesUpAfter40Seconds) {
  ScratchDir dir;
  const auto target = dir / "session.json";
  int holder = hold_lock(lock_path_for(target));
  FakeTime time;
  auto guard = lock_file_for_update(target, time, time);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().full(),
            "cannot lock session for refresh: lock acquisition failed because the operation would block");
  // A single link: the message is the whole error, with no system error beneath it.
  EXPECT_EQ(guard.error().chain().size(), 1u);
  // Attempts at 0, 0.1, ... 40.0 s: the check comes after each refused attempt.
  EXPECT_EQ(time.sleeps(), 400);
  ::close(holder);
}

TEST(FileLock, SecondProcessWaitsForTheFirst) {
  ScratchDir dir;
  const auto target = dir / "session.json";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The byte goes out only once the child has the lock, so the parent starts its clock while the
    // lock is held.
    auto guard = lock_file_for_update(target);
    char c = guard.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::usleep(300 * 1000);
    // Leaves without running the guard's destructor or the test framework's exit code inherited
    // from the parent.
    _exit(0);  // the lock goes with the process
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto start = std::chrono::steady_clock::now();
  auto guard = lock_file_for_update(target);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(guard.ok()) << guard.error().full();
  // Half of the child's 300 ms, because the parent may be scheduled late after reading the byte.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(FileLock, UnopenableLockFileGivesTheBareError) {
  ScratchDir dir;
  // A directory in the lock file's place cannot be opened for writing, which gives EISDIR, 21 on
  // Linux.
  std::filesystem::create_directories(dir / "session.json.lock");
  auto guard = lock_file_for_update(dir / "session.json");
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().full(), std::string(std::strerror(EISDIR)) + " (os error 21)");
}

// A directory lock is taken at once or not at all, and goes with the directory when it is renamed.
TEST(FileLock, ADirectoryLockRefusesAtOnceWhileHeldAndMovesWithTheDirectory) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "stage");
  auto first = try_lock_directory(dir / "stage");
  ASSERT_TRUE(first.ok()) << first.error().full();
  ASSERT_TRUE(first->held());
  auto second = try_lock_directory(dir / "stage");
  ASSERT_TRUE(second.ok()) << second.error().full();
  // Being refused is not an error: the call succeeds with a guard that holds nothing. Only a
  // directory that cannot be opened, like the missing one at the end, gives an error.
  EXPECT_FALSE(second->held());

  // The lock belongs to the directory and not to its path, so the new name is locked too until
  // `first` lets go.
  std::filesystem::rename(dir / "stage", dir / "out");
  auto moved = try_lock_directory(dir / "out");
  ASSERT_TRUE(moved.ok()) << moved.error().full();
  EXPECT_FALSE(moved->held());

  first->release();
  auto free = try_lock_directory(dir / "out");
  ASSERT_TRUE(free.ok()) << free.error().full();
  EXPECT_TRUE(free->held());
  EXPECT_FALSE(try_lock_directory(dir / "missing").ok());
}

}  // namespace
}  // namespace tandrel::platform
