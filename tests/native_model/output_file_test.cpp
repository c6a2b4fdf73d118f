/*
 * Tests a buffered output file that refuses to replace existing files and stops at a fixed size. A
 * writer comes from create_output_file, collects bytes through write_all and puts them on disk at
 * flush, so the tests flush before they read a file back. offset is the logical position, counting
 * bytes still in the buffer; seek moves it, while write_at patches earlier bytes and leaves it
 * alone.
 */
#include "native_model/output_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace tandrel::native_model {
namespace {

using testing::TempDir;

TEST(CappedFileWriter, CreatesNewAndRefusesExisting) {
  TempDir dir;
  const auto path = dir / "out.bin";
  {
    auto w = create_output_file(path);
    ASSERT_TRUE(w.ok()) << w.error().full();
    ASSERT_TRUE(w->write_all(std::string("hello")).ok());
    ASSERT_TRUE(w->flush().ok());
  }
  EXPECT_EQ(testing::read_text(path), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is cleared and restored at once. With a mask of
  // 022, for example, the new file must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // Even an empty existing file is never replaced.
  testing::write_file(dir / "empty", "");
  for (const auto& existing : {path, dir / "empty"}) {
    auto again = create_output_file(existing);
    ASSERT_FALSE(again.ok());
    // This is the system's message for EEXIST, so the refusal comes from the existing file and not
    // from some other failure.
    EXPECT_NE(again.error().full().find("File exists"), std::string::npos) << again.error().full();
  }
  EXPECT_EQ(testing::read_text(path), "hello");
}

TEST(CappedFileWriter, BuffersLargeAndSmallWritesInOrderAndPatchesAfterSeek) {
  TempDir dir;
  const auto path = dir / "out.bin";
  std::vector<std::uint8_t> expected;
  {
    auto w = create_output_file(path);
    ASSERT_TRUE(w.ok());
    // Mixed sizes around the buffer capacity keep their order.
    for (std::size_t n : {1u, 8190u, 3u, 8192u, 20000u, 5u}) {
      // The fill byte is the low byte of the size, which differs for all six chunks (8190 gives
      // 0xfe, 20000 gives 0x20), so chunks written in the wrong order would be noticed.
      std::vector<std::uint8_t> chunk(n, static_cast<std::uint8_t>(n & 0xff));
      ASSERT_TRUE(w->write_all(chunk.data(), chunk.size()).ok());
      expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    // The position includes bytes that have not reached the disk yet: 36391 in total.
    EXPECT_EQ(w->offset(), expected.size());
    auto at = w->seek(2);
    ASSERT_TRUE(at.ok());
    EXPECT_EQ(*at, 2u);
    ASSERT_TRUE(w->write_all(std::string("XY")).ok());
    expected[2] = 'X';
    expected[3] = 'Y';
    // Without going back to the end, the next write would land at offset 4, right after the patch,
    // instead of extending the file.
    ASSERT_TRUE(w->seek(expected.size()).ok());
    ASSERT_TRUE(w->write_all(std::string("!")).ok());
    expected.push_back('!');
    ASSERT_TRUE(w->flush().ok());
  }
  EXPECT_EQ(testing::read_file(path), expected);
}

TEST(CappedFileWriter, WriteAtPatchesBufferedAndFlushedBytes) {
  TempDir dir;
  const auto path = dir / "out.bin";
  auto w = create_output_file(path);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write_all(std::string("aaaa")).ok());
  ASSERT_TRUE(w->flush().ok());  // "aaaa" now only on disk
  ASSERT_TRUE(w->write_all(std::string("bbbb")).ok());
  ASSERT_TRUE(w->write_at(1, "XY", 2).ok());  // through a seek
  ASSERT_TRUE(w->write_at(6, "Z", 1).ok());   // in the buffer
  EXPECT_EQ(w->offset(), 8u);
  ASSERT_TRUE(w->write_all(std::string("c")).ok());
  // The file is 9 bytes long here and the patch would end at 10. It is refused as a whole, so the
  // c at offset 8 stays.
  EXPECT_FALSE(w->write_at(8, "QQ", 2).ok());  // past the end
  ASSERT_TRUE(w->flush().ok());
  EXPECT_EQ(testing::read_text(path), "aXYabbZbc");
}

TEST(CappedFileWriter, CapExactlyAtLimitAndOneByteOver) {
  TempDir dir;
  const auto path = dir / "big.bin";
  auto w = create_output_file(path);
  ASSERT_TRUE(w.ok());
  // The file stays sparse: seek close to the cap and write across it.
  ASSERT_TRUE(w->seek(kOutputFileCap - 10).ok());
  ASSERT_TRUE(w->write_all(std::string(6, 'a')).ok());
  ASSERT_TRUE(w->write_all(std::string(4, 'b')).ok());
  EXPECT_EQ(w->offset(), kOutputFileCap);
  // The position already equals the cap, so a single byte is too much. The failure is not lasting:
  // the seek and the smaller write further down succeed on the same writer.
  Status over = w->write_all(std::string(1, 'c'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full(), "converted output exceeds 256 MiB");
  // A large write that would cross the cap writes nothing of itself.
  ASSERT_TRUE(w->seek(kOutputFileCap - 5).ok());
  std::vector<std::uint8_t> large(20000, 'z');
  EXPECT_FALSE(w->write_all(large.data(), large.size()).ok());
  EXPECT_EQ(w->offset(), kOutputFileCap - 5);
  // Patching earlier bytes below the cap still works.
  ASSERT_TRUE(w->write_all(std::string(5, 'd')).ok());
  ASSERT_TRUE(w->flush().ok());
  // The exact size shows that nothing from the refused writes was added.
  EXPECT_EQ(std::filesystem::file_size(path), kOutputFileCap);
  EXPECT_FALSE(w->check_room(1).ok());
  // Asking for zero bytes succeeds even when the file is full.
  EXPECT_TRUE(w->check_room(0).ok());
}

}  // namespace
}  // namespace tandrel::native_model
