/*
 * Checks how a file written under a temporary name takes its place at the target, and that the
 * temporary name is gone afterwards, committed or not. A StagedFile is created, written and then
 * committed in one of three ways: create_new leaves an existing target alone, replace puts the new
 * file in its place, and overwrite also passes on the old permission bits. NoExclusiveRename
 * forces the path taken where the file system refuses a no-replace rename.
 */
#include "common/staged_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tandrel {
namespace {

using test::names_in;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(StagedFile, CreateNewNeverReplacesAndLeavesNoTemporary) {
  TempDir dir;
  write_file(dir / "taken", "old");
  {
    Result<StagedFile> file = StagedFile::create(dir / "taken", ".taken.tmp");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write(std::string_view("new")).ok());
    Result<bool> placed = file->commit(Commit::create_new);
    ASSERT_TRUE(placed.ok());
    // A taken target is no error: the commit is ok but holds false, so a caller has to look at the
    // value as well.
    EXPECT_FALSE(*placed);
  }
  EXPECT_EQ(read_file(dir / "taken"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

  Result<UniqueFd> d = open_directory(dir.path());
  ASSERT_TRUE(d.ok());
  // The target is named relative to the open directory d, which stays open past the commit.
  Result<StagedFile> fresh = StagedFile::create_at(d->get(), "fresh", ".fresh.tmp");
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh->write(std::string_view("bytes")).ok());
  Result<bool> placed = fresh->commit(Commit::create_new);
  ASSERT_TRUE(placed.ok() && *placed);
  EXPECT_EQ(read_file(dir / "fresh"), "bytes");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh", "taken"}));
}

TEST(StagedFile, DroppedUncommittedKeepsTheTarget) {
  TempDir dir;
  write_file(dir / "state", "old");
  {
    // No commit follows, so the end of the block drops the half-written file and its temporary.
    Result<StagedFile> file = StagedFile::create(dir / "state", ".state.tmp");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write(std::string_view("half")).ok());
  }
  EXPECT_EQ(read_file(dir / "state"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state"});

  Result<StagedFile> file = StagedFile::create(dir / "state", ".state.tmp");
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write(std::string_view("discarded")).ok());
  // Writing starts again from the beginning: the target ends as exactly "new", with no trace of
  // "discarded" and no gap before it.
  ASSERT_TRUE(file->truncate().ok());
  ASSERT_TRUE(file->write(std::string_view("new")).ok());
  ASSERT_TRUE(file->commit(Commit::replace).ok());
  EXPECT_EQ(read_file(dir / "state"), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state"});
}

TEST(StagedFile, OverwritePassesTheOldPermissionBitsOnAndReplaceDoesNot) {
  struct Case {
    Commit how;
    mode_t old_mode;
    mode_t expected;
  };
  // Created with 0600: replace keeps that whatever the old file allowed.
  const Case cases[] = {{Commit::overwrite, 0600, 0600},
                        {Commit::overwrite, 0644, 0644},
                        {Commit::overwrite, 0640, 0640},
                        {Commit::replace, 0644, 0600}};
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "out", "old");
    // Unlike the mode given at creation, chmod is not cut by the umask, so the old file has
    // exactly the bits of its row.
    ASSERT_EQ(::chmod((dir / "out").c_str(), c.old_mode), 0);
    Result<StagedFile> file = StagedFile::create(dir / "out", ".out.tmp", 0600);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write(std::string_view("new")).ok());
    ASSERT_TRUE(file->commit(c.how).ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected) << c.old_mode;
    EXPECT_EQ(read_file(dir / "out"), "new");
  }
}

// A file system without a no-replace rename (EINVAL), as some network file systems are.
class NoExclusiveRename : public FileOps {
 public:
  int rename(int dir, const char* from, const char* to, unsigned flags) override {
    // Only a plain rename gets through. Any flag fails before the system is asked, so create_new
    // has to stay exclusive by other means.
    if (flags != 0) {
      errno = EINVAL;
      return -1;
    }
    return FileOps::rename(dir, from, to, flags);
  }
};

TEST(StagedFile, CreateNewStaysExclusiveWithoutANoReplaceRename) {
  // A free target must end as "new" with true reported, a taken one must stay "old" with false.
  for (const bool taken : {false, true}) {
    TempDir dir;
    if (taken) write_file(dir / "out", "old");
    // The file goes on using these operations at commit, so they are declared outside the block
    // and outlive it.
    NoExclusiveRename ops;
    {
      Result<StagedFile> file = StagedFile::create(dir / "out", ".out.tmp", 0666, ops);
      ASSERT_TRUE(file.ok());
      ASSERT_TRUE(file->write(std::string_view("new")).ok());
      Result<bool> placed = file->commit(Commit::create_new);
      ASSERT_TRUE(placed.ok()) << placed.error().full();
      EXPECT_EQ(*placed, !taken);
    }
    EXPECT_EQ(read_file(dir / "out"), taken ? "old" : "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
  }
}

}  // namespace
}  // namespace tandrel
