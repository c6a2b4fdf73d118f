// Paired file and resource reference options re-read in the order they were typed.
#include "commands/reference_args.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::commands {
namespace {

namespace fs = std::filesystem;
using delivery::ReferenceInput;
using delivery::ReferenceKind;

// The parser receives the vector as the process would, so a program path goes in front of the
// words.
std::vector<std::string> argv(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/tandrel/bin/tandrel-cli");
  return words;
}

// The parser reads the argument vector again because two separate option lists cannot show how
// files and resources were interleaved.
TEST(ReferencesArgs, TypedOrderFormsAndMessages) {
  // The prompt is a single word whose value looks like an option. It must not add x.png to the
  // references.
  const auto order = commands::parse_reference_args(
      argv({"image", "generate", "--reference-resource", "r1", "--reference-file", "a.png", "--model", "m",
            "--prompt=--reference-file=x.png", "--reference-resource=r2"}),
      {}, {});
  ASSERT_TRUE(order) << order.error().full();
  // Both spellings count, "--name value" and "--name=value", and r1, a.png, r2 keep their typed
  // places.
  const std::vector<ReferenceInput> want = {
      {ReferenceKind::Resource, "r1"}, {ReferenceKind::File, "a.png"}, {ReferenceKind::Resource, "r2"}};
  EXPECT_EQ(*order, want);

  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // With "=", the message repeats the word as typed, so two blanks after it leave three spaces
  // before "cannot". With a separate value, the option name stands alone.
  const Case cases[] = {
      {{"image", "generate", "--reference-file="}, "--reference-file= cannot be empty"},
      {{"image", "generate", "--reference-resource=  "}, "--reference-resource=   cannot be empty"},
      {{"image", "generate", "--reference-resource", " "}, "--reference-resource cannot be empty"},
      {{"image", "generate", "--model", "m", "--reference-file"}, "--reference-file requires a value"},
  };
  for (const Case& c : cases) {
    const auto got = commands::parse_reference_args(argv(c.words), {}, {});
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().full(), c.message);
  }

  // Values that did not come through the argument vector: resources first, then files.
  const std::vector<fs::path> files = {"f1.png", "f2.png"};
  const std::vector<std::string> resources = {"r9"};
  // With no reference option among the words, the two lists supply the result.
  const auto fallback = commands::parse_reference_args(argv({"image", "generate"}), files, resources);
  const std::vector<ReferenceInput> want_fallback = {
      {ReferenceKind::Resource, "r9"}, {ReferenceKind::File, "f1.png"}, {ReferenceKind::File, "f2.png"}};
  EXPECT_EQ(*fallback, want_fallback);

  // Other stems follow the same rule.
  const auto video = commands::parse_paired_file_resource_args(
      argv({"video", "generate", "--video-file=a.mp4", "--reference-file", "x.png", "--video-resource", "v1"}), {}, {},
      "video");
  // The stem "video" selects --video-file and --video-resource, so x.png under --reference-file is
  // left out.
  const std::vector<ReferenceInput> want_video = {{ReferenceKind::File, "a.mp4"}, {ReferenceKind::Resource, "v1"}};
  EXPECT_EQ(*video, want_video);
}

}  // namespace
}  // namespace tandrel::commands
