#include "common/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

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
  Result<std::size_t> got = read_full(fd->get(), buffer, sizeof buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 10u);

  Result<std::string> whole = tandrel::read_file(dir / "ten", 10);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "0123456789");
  Result<std::string> over = tandrel::read_file(dir / "ten", 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full(), os_error_text(EFBIG));
  EXPECT_EQ(tandrel::read_file(dir / "none").error().full(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace tandrel
