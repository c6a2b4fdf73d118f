/*
 * Exercises the swap of a finished directory into the place of an old one, on real temporary
 * directories. The swap takes two renames, the old directory aside and then the new one in, and
 * FailingRename breaks a chosen one to show what stands at the target afterwards. The
 * StagedDirectory tests reach the target through create, write_file and a commit, and check that
 * nothing else remains beside it.
 */
#include "common/staged_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::TempDir;
using test::write_file;

// Fails the n-th rename (from 1) as a broken device does; the others are the system's.
class FailingRename : public FileOps {
 public:
  explicit FailingRename(int nth) : nth_(nth) {}
  int rename(int dir, const char* from, const char* to, unsigned flags) override {
    // Failed calls are counted too: with 2 the first rename is real, the second gives EIO, and
    // later ones are real again, so putting the old directory back can still succeed. The count is
    // 1 at the first call, so 0 never matches and nothing fails.
    if (++seen_ == nth_) {
      errno = EIO;
      return -1;
    }
    return FileOps::rename(dir, from, to, flags);
  }

 private:
  int nth_;
  int seen_ = 0;
};

// The expected errors in the table below are spelled with these words.
const char* step_name(ReplaceFailure::Step step) {
  switch (step) {
    case ReplaceFailure::Step::move_aside:
      return "move aside";
    case ReplaceFailure::Step::move_in:
      return "move in";
    case ReplaceFailure::Step::remove_backup:
      return "remove backup";
  }
  return "?";
}

TEST(ReplaceDirectory, TheOldDirectoryStaysUntilTheNewOneIsInPlace) {
  struct Case {
    const char* what;
    bool old_exists;
    int failing_rename;                // 0: none
    std::optional<std::string> error;  // the words given for the failed step
    std::string at_target;             // the file "which" at the target afterwards
    bool staged_left;
  };
  // The number counts rename calls, not steps: with an old directory call 1 moves it aside and
  // call 2 moves the new one in, but without one call 1 is already the move in.
  const Case cases[] = {
      {"replaces an old directory", true, 0, std::nullopt, "new", false},
      {"places a new one", false, 0, std::nullopt, "new", false},
      {"old one cannot be moved aside", true, 1, "move aside: Input/output error (os error 5)", "old", true},
      {"new one cannot be moved in: the old one is back", true, 2, "move in: Input/output error (os error 5)", "old",
       true},
      {"nothing to move aside and the move in fails", false, 1, "move in: Input/output error (os error 5)", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path target = dir / "frames";
    const fs::path staged = dir / ".frames.staged";
    fs::create_directory(staged);
    // Both directories hold a file of this name with different contents, which tells afterwards
    // which of them is at the target.
    write_file(staged / "which", "new");
    if (c.old_exists) {
      fs::create_directory(target);
      write_file(target / "which", "old");
    }
    FailingRename ops(c.failing_rename);
    std::vector<std::string> steps;
    // The error returned by the callback becomes the result. A failing case expects exactly one
    // call, so putting the old directory back must not report a second failure.
    Status replaced = replace_directory(
        staged, target,
        [&](const ReplaceFailure& failure) -> std::optional<Error> {
          steps.push_back(step_name(failure.step));
          EXPECT_EQ(failure.staged, staged);
          return Error(std::string(step_name(failure.step)) + ": " + failure.cause.full());
        },
        ops);
    if (c.error) {
      ASSERT_FALSE(replaced.ok());
      EXPECT_EQ(replaced.error().full(), *c.error);
      EXPECT_EQ(steps.size(), 1u);
    } else {
      EXPECT_TRUE(replaced.ok()) << replaced.error().full();
      EXPECT_TRUE(steps.empty());
    }
    // Empty means that nothing may stand at the target, as there was no old directory to restore.
    if (c.at_target.empty()) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(read_file(target / "which"), c.at_target);
    }
    EXPECT_EQ(fs::exists(staged), c.staged_left);
    // No backup is left beside it, whatever happened.
    for (const std::string& name : names_in(dir.path())) {
      EXPECT_TRUE(name == "frames" || name == ".frames.staged") << name;
    }
  }
}

TEST(StagedDirectory, ACommitThatReplacesKeepsTheOldOutputWhenItFailsAndLeavesNoStaging) {
  TempDir dir;
  const fs::path target = dir / "out";
  fs::create_directory(target);
  write_file(target / "a.png", "old");
  {
    // The block ends before the names are checked, so the object whose commit failed is already
    // destroyed when only "out" may remain.
    Result<StagedDirectory> staged = StagedDirectory::create(target);
    ASSERT_TRUE(staged.ok()) << staged.error().full();
    ASSERT_TRUE(staged->write_file("a.png", std::string_view("new")).ok());
    FailingRename ops(2);
    // With nullptr in place of a callback the error is the bare cause, without words for the step.
    Status committed = staged->commit_replacing(nullptr, ops);
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().full(), "Input/output error (os error 5)");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
  EXPECT_EQ(read_file(target / "a.png"), "old");

  Result<StagedDirectory> staged = StagedDirectory::create(target);
  ASSERT_TRUE(staged.ok());
  ASSERT_TRUE(staged->write_file("b.png", std::string_view("new")).ok());
  // The umask can be read only by setting it, so it becomes 0 for a moment and is put back at
  // once.
  const mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  ASSERT_TRUE(staged->commit_replacing(nullptr).ok());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
  // The old a.png is gone: the directory is replaced as a whole, not merged.
  EXPECT_EQ(names_in(target), std::vector<std::string>{"b.png"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode must be what mkdir with 0777 would give, for example 0755 under a umask of 022.
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~umask_bits);
}

TEST(StagedDirectory, ALeftoverStagingOfAKilledRunIsRemovedByTheNextOne) {
  TempDir dir;
  const fs::path target = dir / "tiles";
  // Nobody holds a lock on this name, so it looks like the staging of a run that has ended.
  const std::string leftover = TempName::beside("tiles").make();
  fs::create_directories(dir / leftover / "inner");
  write_file(dir / leftover / "inner" / "tile.png", "half");
  Result<StagedDirectory> staged = StagedDirectory::create(target);
  ASSERT_TRUE(staged.ok());
  // It is create that sweeps, before anything is written or committed.
  EXPECT_FALSE(fs::exists(dir / leftover));
  Result<bool> placed = staged->commit();
  ASSERT_TRUE(placed.ok() && *placed);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tiles"});
}

}  // namespace
}  // namespace tandrel
