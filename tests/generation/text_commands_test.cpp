// The text a finished task carries, and the text file it is saved to.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>

#include "generation/text_commands.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

using test::read_file;

TEST(TaskText, TheFirstPlaceHoldingMoreThanWhiteSpaceWins) {
  struct Case {
    const char* task;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"result": "  whole text\n"})", "  whole text\n"},
      {R"({"result": {"text": "from text", "content": "from content"}})", "from text"},
      {R"({"result": {"text": " \n\t", "content": "from content"}})", "from content"},
      {R"({"result": {"outputText": "camel", "output_text": "snake"}})", "camel"},
      {R"({"result": {"output_text": "snake", "output": "plain output"}})", "snake"},
      {R"({"result": {"output": {"text": "nested", "content": "nested content"}}})", "nested"},
      {R"({"result": {"output": {"text": 7, "content": "nested content"}}})", "nested content"},
      {R"({"result": {"output": "plain output", "text": null}})", "plain output"},
      // Blank and non-text values are passed over; a blank top-level result is not the text.
      {R"({"result": "   ", "text": "outside"})", std::nullopt},
      {R"({"result": {"text": ["a"], "output": {"text": ""}}})", std::nullopt},
      {R"({"status": "succeeded"})", std::nullopt},
      {R"("just a string")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_task_text(json::parse(c.task)), c.text) << c.task;
  }
}

TEST(TextFile, HoldsExactlyTheTextAndKeepsWhatItMustNotReplace) {
  test::TempDir dir;
  const fs::path nested = dir.path() / "out" / "deep" / "prompt.txt";
  ASSERT_TRUE(write_text_output(nested, "line one\nline two", false));
  EXPECT_EQ(read_file(nested), "line one\nline two");

  // An existing file is kept without the overwrite flag, and no temporary file is left beside it.
  Status refused = write_text_output(nested, "other", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "open " + nested.string() + ": File exists (os error 17)");
  EXPECT_EQ(read_file(nested), "line one\nline two");

  // Overwriting replaces the bytes and keeps the file's permission bits.
  ASSERT_EQ(::chmod(nested.c_str(), 0640), 0);
  ASSERT_TRUE(write_text_output(nested, "\xe6\x96\x87\xe5\xad\x97", true));
  EXPECT_EQ(read_file(nested), "\xe6\x96\x87\xe5\xad\x97");
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(nested.parent_path())) entries += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u);

  // A parent that cannot be made names it.
  test::write_file(dir.path() / "plain", "x");
  Status blocked = write_text_output(dir.path() / "plain" / "t.txt", "x", false);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().full().rfind("create directory " + (dir.path() / "plain").string() + ": ", 0), 0u)
      << blocked.error().full();
}

}  // namespace
}  // namespace tandrel::generation
