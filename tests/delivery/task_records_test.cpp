// Platform answers read into records: a member of an unexpected type reads as absent instead of
// failing, answers that are not objects read as empty records, and each record keeps the answer
// it came from.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/task_records.hpp"

namespace tandrel::delivery {
namespace {

using json = nlohmann::json;

// Feeds hand-written JSON to the record readers and checks what survives, with no server involved.
// The readers fill optional members and keep the source in raw, so a test can tell an absent value
// from a lost answer. The later tests are tables covering the order in which alternative members
// are tried, where a wrong type and a blank string can lead to different outcomes.
TEST(TaskRecords, MembersOfAnotherTypeReadAsAbsent) {
  const json answer = {{"id", 7},
                       {"status", nullptr},
                       {"billing", {{"status", "refunded"}, {"creditsReturned", "yes"}}},
                       {"resultResources", {{{"cdnUrl", 5}, {"resourceId", "r1"}}, "https://cdn/x.png", 3}},
                       {"result", {{"urls", "not a list"}}}};
  const GenerationTask task = read_generation_task(answer);
  EXPECT_FALSE(task.id);
  EXPECT_FALSE(task.status);
  ASSERT_TRUE(task.billing);
  EXPECT_EQ(task.billing->status, "refunded");
  // Only the mistyped member is dropped; the billing record and its status remain.
  EXPECT_FALSE(task.billing->credits_returned);
  ASSERT_TRUE(task.result_resources);
  // Entries that are not objects keep their place, so positions match the platform's list: a bare
  // string serves as a URL and the number is kept only in raw.
  ASSERT_EQ(task.result_resources->size(), 3u);
  EXPECT_FALSE((*task.result_resources)[0].cdn_url);
  EXPECT_EQ((*task.result_resources)[0].resource_id, "r1");
  EXPECT_EQ((*task.result_resources)[1].entry_url(), "https://cdn/x.png");
  EXPECT_EQ((*task.result_resources)[2].raw, json(3));
  ASSERT_TRUE(task.result);
  EXPECT_FALSE(task.result->urls);
  EXPECT_EQ(task.raw, answer);
}

TEST(TaskRecords, AnswersThatAreNotObjectsReadAsEmptyRecords) {
  for (const json& answer : {json(nullptr), json("text"), json::array({"id", "status"}), json(1.5)}) {
    const GenerationTask task = read_generation_task(answer);
    // One present member is enough to make the whole expression true and fail the check.
    EXPECT_FALSE(task.id || task.status || task.billing || task.result_resources || task.result) << answer;
    EXPECT_EQ(task.raw, answer);
    const MediaJob job = read_media_job(answer);
    EXPECT_FALSE(job.id || job.type || job.status || job.payload || job.resource) << answer;
    EXPECT_FALSE(read_generation_quote(answer).quote_token) << answer;
  }
}

TEST(TaskRecords, IntegerMembersOfEitherSignAreShownWhole) {
  // Parsed from text because C++ has no negative literals: the minus would apply to
  // 9223372036854775808, which does not fit a signed 64-bit integer.
  const json most_negative = json::parse("-9223372036854775808");
  // This is 2^64 - 1, beyond the signed range, so reading progress as a signed value would show it
  // wrong.
  const json largest = json::parse("18446744073709551615");
  struct Case {
    json progress;
    // Empty for fractions, strings and booleans: 2.5 is not rounded and "7" is not converted.
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {5, "5"},
      {-3, "-3"},
      {most_negative, "-9223372036854775808"},
      {largest, "18446744073709551615"},
      {2.5, std::nullopt},
      {"7", std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) {
    const GenerationTask task = read_generation_task(json{{"progress", c.progress}, {"id", "t"}});
    // A progress of the wrong type must not cost the record its other members.
    EXPECT_EQ(task.id, "t") << c.progress;
    EXPECT_EQ(task.progress ? std::optional<std::string>(task.progress->text()) : std::nullopt, c.shown) << c.progress;
  }
}

TEST(TaskRecords, ResultResourceUrlAndId) {
  struct Case {
    json entry;
    // The first string among url, cdnUrl and downloadUrl decides, even when blank. A number in url
    // is passed over in favour of cdnUrl, while an empty cdnUrl hides a usable downloadUrl.
    std::optional<std::string> url;
    // Comes from cdnUrl alone, whatever url holds; a blank one gives none.
    std::optional<std::string> owned_url;
    // Unlike the URL, an empty value does not end the search: resourceId "" falls through to id.
    std::optional<std::string> owned_id;
    // An empty fileGroup object is enough to count as a group; null, or metadata that is not an
    // object, is not.
    bool file_group;
  };
  const Case cases[] = {
      {"https://a", "https://a", std::nullopt, std::nullopt, false},
      {" ", std::nullopt, std::nullopt, std::nullopt, false},
      // A blank url is no URL, and the later members are not tried.
      {{{"url", " "}, {"cdnUrl", "https://c"}}, std::nullopt, "https://c", std::nullopt, false},
      {{{"url", 1}, {"cdnUrl", "https://c"}}, "https://c", "https://c", std::nullopt, false},
      {{{"downloadUrl", "https://d"}, {"cdnUrl", ""}}, std::nullopt, std::nullopt, std::nullopt, false},
      {{{"downloadUrl", "https://d"}}, "https://d", std::nullopt, std::nullopt, false},
      {{{"resourceId", ""}, {"id", "i"}}, std::nullopt, std::nullopt, "i", false},
      {{{"resourceId", "r"}, {"id", "i"}, {"metadata", {{"fileGroup", json::object()}}}},
       std::nullopt,
       std::nullopt,
       "r",
       true},
      {{{"metadata", {{"fileGroup", nullptr}}}}, std::nullopt, std::nullopt, std::nullopt, false},
      {{{"metadata", "group"}}, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const ResultResource resource = read_result_resource(c.entry);
    EXPECT_EQ(resource.entry_url(), c.url) << c.entry;
    EXPECT_EQ(resource.owned_url(), c.owned_url) << c.entry;
    EXPECT_EQ(resource.owned_id(), c.owned_id) << c.entry;
    EXPECT_EQ(resource.is_file_group(), c.file_group) << c.entry;
  }
}

TEST(TaskRecords, FrameTimeIsTakenFromTheInnermostPayloadFirst) {
  struct Case {
    json payload;
    // Tried in order: payload.params, params, then the payload itself. In the second row the
    // innermost value is the string "1", so the next level gives 2.5.
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {{{"payload", {{"params", {{"atSeconds", 1}}}}}, {"params", {{"atSeconds", 2}}}, {"atSeconds", 3}}, 1.0},
      {{{"payload", {{"params", {{"atSeconds", "1"}}}}}, {"params", {{"atSeconds", 2.5}}}, {"atSeconds", 3}}, 2.5},
      {{{"params", json::object()}, {"atSeconds", 3}}, 3.0},
      {{{"atSeconds", "3"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The row becomes the job's own payload, so a "payload" member inside it sits one level
    // deeper.
    const MediaJob job = read_media_job(json{{"payload", c.payload}});
    ASSERT_TRUE(job.payload) << c.payload;
    EXPECT_EQ(job.payload->requested_seconds(), c.seconds) << c.payload;
  }
}

}  // namespace
}  // namespace tandrel::delivery
