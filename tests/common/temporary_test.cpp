/*
 * Checks how temporaries are named, registered and removed, by an explicit call, by a terminating
 * signal and by a later run. Names of one kind share a prefix and a suffix around a UUID, by which
 * a sweep finds its candidates, and a lock held by the writer tells a live one from an abandoned
 * one. Registration serves the running process instead: what is still registered goes when
 * remove_registered_temporaries or the signal handler runs. The signal tests fork, since the
 * signal has to end a process.
 */
#include "common/temporary.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "common/staged_file.hpp"
#include "support/temp_dir.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_file;
using test::TempDir;
using test::write_file;

// A small tree with a link that points out of it.
void fill_tree(const fs::path& root, const fs::path& outside) {
  fs::create_directories(root / "a" / "b");
  write_file(root / "top.bin", "1");
  write_file(root / "a" / "b" / "deep.bin", "2");
  fs::create_symlink(outside, root / "a" / "link");
}

TEST(TempName, MakesAndRecognisesOnlyItsOwnKind) {
  const TempName beside = TempName::beside("out.png");
  const std::string made = beside.make();
  ASSERT_TRUE(made.starts_with(".out.png.") && made.ends_with(".tmp")) << made;
  EXPECT_NE(beside.make(), made);
  // The prefix ".out.png." has 9 characters and a UUID 36, so this is the UUID alone.
  const std::string uuid = made.substr(9, 36);
  struct Case {
    std::string name;
    bool matches;
  };
  // A match needs the prefix, a lower-case version 4 UUID and the suffix, with nothing after it. A
  // looser match would let a sweep delete files that are not its own.
  const Case cases[] = {
      {made, true},
      {".out.png." + uuid_v4() + ".tmp", true},
      {".other.png." + uuid + ".tmp", false},                        // another output's
      {".out.png." + uuid + ".bak", false},                          // a backup is never a temporary
      {".out.png.tmp", false},                                       // no UUID
      {".out.png." + uuid.substr(1) + "0.tmp", false},               // "-" moved: not a UUID
      {".out.png.ABCDEF01-2345-4789-8abc-0123456789ab.tmp", false},  // upper case
      {".out.png.abcdef01-2345-1789-8abc-0123456789ab.tmp", false},  // not version 4
      {".out.png." + uuid + ".tmp.x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(beside.matches(c.name), c.matches) << c.name;

  const TempName exact(".state.tmp");
  EXPECT_EQ(exact.make(), ".state.tmp");
  EXPECT_FALSE(exact.matches(".state.tmp")) << "a name chosen whole is never swept";
}

TEST(RemoveTree, RemovesDirectoriesAndLinksButNothingALinkPointsTo) {
  TempDir dir;
  write_file(dir / "outside.txt", "keep");
  fill_tree(dir / "tree", dir / "outside.txt");
  // The link must be removed as a link: following it would reach outside.txt, which has to survive
  // with its contents.
  EXPECT_TRUE(remove_tree_at(AT_FDCWD, (dir / "tree").c_str()));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"outside.txt"});
  EXPECT_EQ(read_file(dir / "outside.txt"), "keep");
  EXPECT_TRUE(remove_tree_at(AT_FDCWD, (dir / "gone").c_str())) << "nothing there is nothing left";
}

TEST(RegisteredTemporary, RemovalTakesWhatIsStillRegisteredOnly) {
  TempDir dir;
  write_file(dir / "outside.txt", "keep");
  write_file(dir / "file.tmp", "x");
  write_file(dir / "forgotten.tmp", "x");
  fill_tree(dir / "tree.tmp", dir / "outside.txt");
  RegisteredTemporary file(AT_FDCWD, dir / "file.tmp", RegisteredTemporary::Type::file);
  RegisteredTemporary tree(AT_FDCWD, dir / "tree.tmp", RegisteredTemporary::Type::directory);
  // The registration moves along with the object, so file.tmp must still be removed although its
  // first owner gave it up.
  RegisteredTemporary moved = std::move(file);
  { RegisteredTemporary forgotten(AT_FDCWD, dir / "forgotten.tmp", RegisteredTemporary::Type::file); }
  // The object for forgotten.tmp was destroyed at the end of its block. That ends the registration
  // but does not touch the file, so it stays.
  remove_registered_temporaries();
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"forgotten.tmp", "outside.txt"}));
  remove_registered_temporaries();  // each is removed once; their owners may still forget them
}

TEST(RegisteredTemporary, ARelativePathIsTheOneMeantWhenItWasRegistered) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the checks and the tests that follow.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  write_file(dir / "here.tmp", "x");
  RegisteredTemporary here(AT_FDCWD, "here.tmp", RegisteredTemporary::Type::file);
  fs::create_directory(dir / "elsewhere");
  fs::current_path(dir / "elsewhere");
  // Looked up from here, "here.tmp" would mean elsewhere/here.tmp, which does not exist. The right
  // file goes only if the path was fixed when it was registered.
  remove_registered_temporaries();
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(dir / "here.tmp"));
}

// The sweep removes a temporary of its kind only when no writer holds it.
TEST(AbandonedTemporaries, OnlyThoseOfTheKindWhoseWriterIsGoneAreRemoved) {
  TempDir dir;
  const TempName kind = TempName::of_kind(".delivery-", ".tmp");
  const std::string dead_file = kind.make(), dead_dir = kind.make(), live = kind.make();
  write_file(dir / dead_file, "partial");
  fs::create_directories(dir / dead_dir / "inner");
  write_file(dir / dead_dir / "inner" / "x", "x");
  write_file(dir / live, "being written");
  // This descriptor plays the live writer. A flock belongs to the open file description, so it
  // also conflicts with a descriptor opened separately within the same process.
  const int held = ::open((dir / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string other = TempName::of_kind(".tandrel-", ".tmp").make();
  write_file(dir / other, "another kind");
  write_file(dir / "user-file.tmp", "the user's");

  remove_abandoned_temporaries(AT_FDCWD, dir.path(), kind);
  // Only the two unlocked names of this kind go; the others stay although they end in ".tmp" as
  // well.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{live, other, "user-file.tmp"}));
  ::close(held);
  // Closing the only descriptor released the lock, so the same sweep now takes the file it spared
  // before.
  remove_abandoned_temporaries(AT_FDCWD, dir.path(), kind);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{other, "user-file.tmp"}));
}

TEST(AbandonedTemporaries, AStagedFileAndATemporaryDirectoryHoldTheirLockWhileTheyLive) {
  TempDir dir;
  const TempName file_kind = TempName::beside("out.png");
  const TempName dir_kind = TempName::of_kind(".tandrel-convert-", "");
  Result<StagedFile> file = StagedFile::create(dir / "out.png", file_kind);
  ASSERT_TRUE(file.ok()) << file.error().full();
  ASSERT_TRUE(file->write(std::string_view("bytes")).ok());
  Result<TemporaryDirectory> work = TemporaryDirectory::create(dir.path(), dir_kind);
  ASSERT_TRUE(work.ok()) << work.error().full();
  write_file(work->path() / "error.log", "");
  const std::vector<std::string> live = names_in(dir.path());
  // The file and the directory; error.log lies inside the directory and is not listed.
  ASSERT_EQ(live.size(), 2u);

  // Another run making temporaries of the same kinds in the same place leaves both alone.
  Result<StagedFile> second = StagedFile::create(dir / "out.png", file_kind);
  ASSERT_TRUE(second.ok());
  // Creating a directory first sweeps its kind, as the third one shows below, so only the lock
  // spares the first directory here.
  Result<TemporaryDirectory> second_work = TemporaryDirectory::create(dir.path(), dir_kind);
  ASSERT_TRUE(second_work.ok());
  for (const std::string& name : live) EXPECT_TRUE(fs::exists(dir / name)) << name;

  Result<bool> placed = file->commit(Commit::create_new);
  ASSERT_TRUE(placed.ok() && *placed);
  work->remove_now();
  const fs::path kept = second_work->path();
  second_work->keep();  // handed over: no longer removed, nor locked
  // After keep the directory is still on disk but unlocked, so the next create of its kind removes
  // it. A kept directory lasts under its old name only until then.
  Result<TemporaryDirectory> third = TemporaryDirectory::create(dir.path(), dir_kind);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(fs::exists(kept)) << "a directory whose writer let go is abandoned";
  EXPECT_TRUE(fs::exists(third->path()));
}

// In a child process, so the signal can end it: the handler removes what is registered and the
// signal still ends the process.
TEST(TemporaryCleanup, ATerminatingSignalRemovesTheTemporariesAndStillEndsTheProcess) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    const fs::path target = dir / "out.png";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(signal, SIG_DFL);
      // The signal was set back to its default just before, because a child inherits ignored
      // signals across fork and this call leaves an ignored signal ignored.
      install_temporary_cleanup();
      Result<StagedFile> file = StagedFile::create(target, TempName::beside("out.png"));
      Result<TemporaryDirectory> work = TemporaryDirectory::create(dir.path(), TempName::of_kind(".work-", ""));
      // _exit skips the exit handlers and destructors of the copied test process. Code 10 means
      // that the setup failed, 11 that raise returned.
      if (!file.ok() || !work.ok()) ::_exit(10);
      // With a file inside, the handler has to remove a tree and not just an empty directory.
      write_file(work->path() / "part", "x");
      ::raise(signal);
      ::_exit(11);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A handler that cleaned up and then called exit would fail here: the parent must see a death
    // by the signal itself.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    // No destructor ran in the child, so an empty directory is the handler's work. The message is
    // built only on failure, when there is a name for front() to return.
    EXPECT_TRUE(fs::is_empty(dir.path())) << names_in(dir.path()).front();
  }
}

TEST(TemporaryCleanup, AnIgnoredSignalStaysIgnored) {
  TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    // A process started with SIGHUP ignored, as under nohup, must survive it. If this call put a
    // handler in place, raise would end the child before it reached _exit(0).
    install_temporary_cleanup();
    ::raise(SIGHUP);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tandrel
