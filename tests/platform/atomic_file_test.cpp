/*
 * Checks that a JSON file is replaced whole or not at all. The write goes through a temporary
 * file, which is synced and then renamed over the target, with the system calls made through a
 * FileOps object. FailingOps breaks one chosen call and passes the others on to the real ones, so
 * each failure happens in a real scratch directory. After success and failure alike the tests look
 * at the content and at the names left behind.
 */
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "scratch.hpp"

namespace tandrel::platform {
namespace {

using test::names_in;
using test::ScratchDir;
using test::slurp;
using test::spit;

// Only the last extension is replaced, so "a.b.json" keeps "a.b". A name without one, or with just
// a leading dot, gets the suffix added.
TEST(AtomicFile, TemporaryNameReplacesTheExtension) {
  const std::string u = "0b6e6a4e-6f0e-4c55-9d7c-6d5f8d8f1a2b";
  EXPECT_EQ(temp_path_for("/c/session.json", u), "/c/session." + u + ".tmp");
  EXPECT_EQ(temp_path_for("/c/active-account.json", u), "/c/active-account." + u + ".tmp");
  EXPECT_EQ(temp_path_for("/c/a.b.json", u), "/c/a.b." + u + ".tmp");
  EXPECT_EQ(temp_path_for("/c/state", u), "/c/state." + u + ".tmp");
  EXPECT_EQ(temp_path_for("/c/.hidden", u), "/c/.hidden." + u + ".tmp");
}

TEST(AtomicFile, WritesPrettyJsonPrivatelyAndLeavesNoTemporary) {
  ScratchDir dir;
  const auto target = dir / "a/b/state.json";
  // The ordered type keeps "z" before "a", so the text below shows that the writer does not sort.
  // It also ends without a newline.
  nlohmann::ordered_json value = {{"z", 1}, {"a", {{"k", "v"}}}, {"e", nlohmann::json::object()}};
  ASSERT_TRUE(write_json_atomic(target, value).ok());
  EXPECT_EQ(slurp(target), "{\n  \"z\": 1,\n  \"a\": {\n    \"k\": \"v\"\n  },\n  \"e\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // The missing parents are created on the way, open to the owner alone like the file itself.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"state.json"});

  // Replacing keeps one file with the new content.
  ASSERT_TRUE(write_json_atomic(target, nlohmann::json{{"b", true}}).ok());
  EXPECT_EQ(slurp(target), "{\n  \"b\": true\n}");
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"state.json"});
}

// Fails one chosen call, as a full disk or a broken device would.
class FailingOps : public FileOps {
 public:
  enum class Step { write, fsync, rename };
  explicit FailingOps(Step step) : step_(step) {}
  ssize_t write(int fd, const void* data, size_t size) override {
    if (step_ == Step::write) {
      // Half the bytes reach the file before the device fills up.
      FileOps::write(fd, data, size / 2);
      // Set after the real write, which may change errno itself.
      errno = ENOSPC;
      return -1;
    }
    return FileOps::write(fd, data, size);
  }
  int fsync(int fd) override {
    if (step_ == Step::fsync) {
      errno = EIO;
      return -1;
    }
    return FileOps::fsync(fd);
  }
  int rename(int dir, const char* from, const char* to, unsigned flags) override {
    if (step_ == Step::rename) {
      errno = EXDEV;
      return -1;
    }
    return FileOps::rename(dir, from, to, flags);
  }

 private:
  Step step_;
};

// The old content must survive and the temporary must be gone, even when it was half written or
// already complete and only the rename failed.
TEST(AtomicFile, FailureKeepsThePreviousVersionAndRemovesTheTemporary) {
  const struct {
    FailingOps::Step step;
    int err;
  } cases[] = {{FailingOps::Step::write, ENOSPC}, {FailingOps::Step::fsync, EIO}, {FailingOps::Step::rename, EXDEV}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const auto target = dir / "session.json";
    spit(target, "old");
    FailingOps ops(c.step);
    Status s = write_json_atomic(target, nlohmann::json{{"new", 1}}, ops);
    ASSERT_FALSE(s.ok());
    // The message names the target, not the temporary, whose name means nothing to the user.
    EXPECT_EQ(s.error().full(),
              "save " + target.string() + ": " + std::strerror(c.err) + " (os error " + std::to_string(c.err) + ")");
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"session.json"});
  }
}

// A regular file stands where a directory is needed, so creating the parents fails with ENOTDIR,
// 20 on Linux. This error comes without the "save" prefix of the later steps.
TEST(AtomicFile, UncreatableParentGivesTheBareError) {
  ScratchDir dir;
  spit(dir / "file", "x");
  Status s = write_json_atomic(dir / "file/sub/state.json", nlohmann::json::object());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), std::string(std::strerror(ENOTDIR)) + " (os error 20)");
}

}  // namespace
}  // namespace tandrel::platform
