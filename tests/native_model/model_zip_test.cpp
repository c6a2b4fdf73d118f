/*
 * Packs small model directories and checks the archive with the command-line unzip and zipinfo
 * tools, so the format is judged by an independent reader. The first test follows one good archive
 * from names and attributes to its bytes. The second gives each group of refusals a scope with its
 * own temporary directory, so no leftover archive affects another group.
 */
#include "native_model/model_zip.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "native_model/scene.hpp"
#include "temp_dir.hpp"

namespace tandrel::native_model {
namespace {

using testing::TempDir;

// Quotes a path as one shell word; the path itself must hold no single quote, which would end the
// word early.
std::string q(const std::filesystem::path& p) {
  std::string out(1, '\'');
  out.append(p.string());
  out.push_back('\'');
  return out;
}

TEST(ModelZip, EntriesTestAndReadBack) {
  TempDir dir;
  std::filesystem::create_directories(dir / "textures");
  std::string big;
  // The text repeats every 977 lines, under 10 KB, well within Deflate's 32 KiB window, so nearly
  // 2 MB must shrink below the quarter checked further down.
  for (int i = 0; i < 200000; ++i) big += "v " + std::to_string(i % 977) + " 0 1\n";
  testing::write_file(dir / "model.obj", big);
  testing::write_file(dir / "materials.mtl", "newmtl material_0\n");
  testing::write_file(dir / "textures" / "a.png", std::string("\x89PNG\r\n\x1a\n", 8));
  testing::write_file(dir / "empty.txt", "");
  auto zip = pack_model_zip(dir.path(),
                            {dir / "model.obj", dir / "materials.mtl", dir / "textures" / "a.png", dir / "empty.txt"});
  ASSERT_TRUE(zip.ok()) << zip.error().full();
  EXPECT_EQ(*zip, dir / "model.zip");
  // The packed files stay beside the archive.
  EXPECT_TRUE(std::filesystem::exists(dir / "model.obj"));
  EXPECT_LT(std::filesystem::file_size(*zip), big.size() / 4);

  auto test = testing::run_command("unzip -t " + q(*zip));
  EXPECT_EQ(test.status, 0) << test.output;
  EXPECT_NE(test.output.find("No errors detected"), std::string::npos) << test.output;
  auto names = testing::run_command("unzip -Z1 " + q(*zip));
  // Entries keep the order of the list passed in, and their names are relative to the packed
  // directory; sorting would put empty.txt first.
  EXPECT_EQ(names.output, "model.obj\nmaterials.mtl\ntextures/a.png\nempty.txt\n");
  // Regular files with mode 0644, Unix attributes, dated 1980-01-01 00:00, Deflate.
  auto info = testing::run_command("zipinfo " + q(*zip));
  EXPECT_NE(info.output.find("-rw-r--r--  2.0 unx"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("defN 80-Jan-01 00:00 model.obj"), std::string::npos) << info.output;
  // The pipeline's status is that of cmp, so zero means the unpacked bytes equal the source.
  auto content = testing::run_command("unzip -p " + q(*zip) + " model.obj | cmp - " + q(dir / "model.obj"));
  EXPECT_EQ(content.status, 0) << content.output;
  auto png = testing::run_command("unzip -p " + q(*zip) + " textures/a.png | od -An -tx1");
  EXPECT_NE(png.output.find("89 50 4e 47 0d 0a 1a 0a"), std::string::npos) << png.output;
}

TEST(ModelZip, Refusals) {
  {
    // The total is checked from each file's size before it is read.
    TempDir dir;
    testing::write_file(dir / "a.bin", std::string(10, 'a'));
    testing::write_file(dir / "b.bin", "");
    // Growing the empty file this way writes no data. The sum is 10 + (limit - 9), one byte over
    // the limit.
    ASSERT_EQ(::truncate((dir / "b.bin").c_str(), static_cast<off_t>(ConverterLimits::zip_total_bytes - 9)), 0);
    auto r = pack_model_zip(dir.path(), {dir / "a.bin", dir / "b.bin"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "model file group exceeds 256 MiB");
  }
  {
    TempDir dir;
    testing::write_file(dir / "model.zip", "old");
    testing::write_file(dir / "a.bin", "a");
    auto r = pack_model_zip(dir.path(), {dir / "a.bin"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(testing::read_text(dir / "model.zip"), "old");
  }
  {
    TempDir dir;
    TempDir other;
    testing::write_file(other / "x.bin", "x");
    testing::write_file(dir / "a.bin", "a");
    auto outside = pack_model_zip(dir.path(), {other / "x.bin"});
    ASSERT_FALSE(outside.ok());
    // An archive left by the previous call would itself cause a refusal and hide the error
    // expected next; removing an absent file is harmless.
    std::filesystem::remove(dir / "model.zip");
    // Two spellings of one file, which both reduce to the entry name a.bin.
    auto dup = pack_model_zip(dir.path(), {dir / "a.bin", dir / "." / "a.bin"});
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().full(), "duplicate archive entry: a.bin");
    std::filesystem::remove(dir / "model.zip");
    // The bytes ff and fe never occur in valid UTF-8.
    const std::string bad_name("\xff\xfe.bin");
    testing::write_file(dir / bad_name, "b");
    auto bad = pack_model_zip(dir.path(), {dir / bad_name});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "invalid filename");
  }
}

}  // namespace
}  // namespace tandrel::native_model
