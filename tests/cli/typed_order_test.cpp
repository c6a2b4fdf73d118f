// The typed order of paired reference options, re-read from the raw argument vector.
#include <gtest/gtest.h>

#include "cli/typed_order.hpp"
#include "cli_table.hpp"

namespace tandrel::cli {
namespace {

// These are argument ids, not the typed spellings: reference_files belongs to --reference-file.
// Their order here does not set the order of the result.
constexpr std::string_view kReferences[] = {"reference_files", "reference_resources"};

// Parses the line first, so that a typing mistake in a test shows up as a parse error and not as a
// wrong order. The program path is added after that, because parse_words takes the words without
// it while typed_order gets the full argument vector.
std::vector<TypedValue> order_of(std::vector<std::string> words, std::span<const std::string_view> ids) {
  CliParse p = testing::parse_words(words);
  EXPECT_TRUE(p.cli) << (p.report ? p.report->text : "");
  words.insert(words.begin(), "/opt/tandrel/bin/tandrel-cli");
  return typed_order(kRootCommand, words, ids);
}

TEST(CliTypedOrder, ReferencesAcrossBothOptionsInBothValueForms) {
  // The value of --prompt looks like a reference option but must not be counted as one. A search
  // for matching text would wrongly report x.png.
  const auto got = order_of(
      {"image", "generate", "--reference-file", "a.png", "--model", "m", "--reference-resource=r1",
       "--prompt=--reference-file=x.png", "--reference-file=b.png", "--profile", "dev", "--reference-resource", "r2"},
      kReferences);
  const std::vector<TypedValue> want = {{"reference_files", "a.png"},
                                        {"reference_resources", "r1"},
                                        {"reference_files", "b.png"},
                                        {"reference_resources", "r2"}};
  EXPECT_EQ(got, want);
}

TEST(CliTypedOrder, OnlyTheNamedOptionsAndCommaPieces) {
  constexpr std::string_view kColors[] = {"colors"};
  // One typed #fff,#000 yields two entries under the same id, and --reference-file is left out
  // because its id was not asked for.
  const auto got = order_of({"image", "generate", "--model", "m", "--prompt", "p", "--colors", "#fff,#000",
                             "--reference-file", "a.png", "--colors=#123"},
                            kColors);
  const std::vector<TypedValue> want = {{"colors", "#fff"}, {"colors", "#000"}, {"colors", "#123"}};
  EXPECT_EQ(got, want);

  constexpr std::string_view kVideo[] = {"video_files", "video_resources"};
  // The resource v1 comes first although kVideo names the files first.
  const auto video = order_of({"video", "generate", "--model", "m", "--prompt", "p", "--video-resource", "v1",
                               "--video-file", "a.mp4", "--audio-file", "x.wav", "--video-resource=v2"},
                              kVideo);
  const std::vector<TypedValue> want_video = {
      {"video_resources", "v1"}, {"video_files", "a.mp4"}, {"video_resources", "v2"}};
  EXPECT_EQ(video, want_video);
  EXPECT_TRUE(order_of({"image", "turnaround"}, kReferences).empty());
}

}  // namespace
}  // namespace tandrel::cli
