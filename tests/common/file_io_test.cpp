/*
 * Exercises the file helpers on real files in a temporary directory: writing in full, reading up
 * to a limit and refusing what is not a regular file. Write faults come from a FileOps subclass
 * passed to write_all, while the bytes it accepts still reach the disk, so the result can be read
 * back.
 */
#include "common/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.hpp"

namespace tandrel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A device that takes three bytes at a time and is interrupted before every other write.
class TrickleOps : public FileOps {
 public:
  // The counter rises before the test, so calls 1, 3, 5 fail with EINTR and calls 2, 4, 6 write.
  ssize_t write(int fd, const void* data, size_t size) override {
    if (++calls_ % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    return FileOps::write(fd, data, std::min<size_t>(size, 3));
  }

 private:
  int calls_ = 0;
};

TEST(FileIo, WriteAllSurvivesShortAndInterruptedWrites) {
  TempDir dir;
  TrickleOps ops;
  Result<UniqueFd> fd = open_file(dir / "out", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd.ok());
  // Sixteen bytes go out as five writes of three and one of one, each after an interruption, so
  // twelve calls in all. Losing count of a short write would repeat or drop bytes.
  ASSERT_TRUE(write_all(fd->get(), std::string_view("0123456789abcdef"), ops).ok());
  ASSERT_TRUE(fd->close().ok());
  EXPECT_EQ(read_file(dir / "out"), "0123456789abcdef");
}

TEST(FileIo, ReadsStopAtTheEndOrJustPastTheLimit) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  Result<UniqueFd> fd = open_file(dir / "ten", O_RDONLY);
  ASSERT_TRUE(fd.ok());
  char buffer[16];
  // The buffer has room for 16 bytes but the file ends at 10; a short count is a success, not an
  // error.
  Result<std::size_t> got = read_full(fd->get(), buffer, sizeof buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 10u);

  // The using declaration above makes plain read_file mean the test helper, so the function under
  // test needs its namespace.
  Result<std::string> whole = tandrel::read_file(dir / "ten", 10);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "0123456789");
  // One byte over the limit is an error, EFBIG, rather than a shortened text.
  Result<std::string> over = tandrel::read_file(dir / "ten", 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full(), os_error_text(EFBIG));
  EXPECT_EQ(tandrel::read_file(dir / "none").error().full(), os_error_text(ENOENT));
}

TEST(FileIo, StateAndInputReadersTakeOnlyRegularFiles) {
  TempDir dir;
  write_file(dir / "plain", "text");
  // Nobody writes to this fifo, so a reader that opened it in blocking mode would hang here
  // instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir");
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  struct Case {
    std::string name;
    FinalLink link;
    std::string error;  // empty: the text is read
  };
  // The same link gives both outcomes: followed, it yields the text of "plain"; refused, it fails
  // with ELOOP.
  const Case cases[] = {
      {"plain", FinalLink::refuse, ""},
      {"fifo", FinalLink::follow, (dir / "fifo").string() + " is not a regular file"},
      {"dir", FinalLink::follow, (dir / "dir").string() + " is not a regular file"},
      {"link", FinalLink::follow, ""},
      {"link", FinalLink::refuse, os_error_text(ELOOP)},
  };
  for (const Case& c : cases) {
    Result<std::string> text = tandrel::read_file(dir / c.name, 1024, c.link);
    if (c.error.empty()) {
      ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().full();
      EXPECT_EQ(*text, "text");
    } else {
      ASSERT_FALSE(text.ok()) << c.name;
      EXPECT_EQ(text.error().full(), c.error);
    }
  }
}

}  // namespace
}  // namespace tandrel
