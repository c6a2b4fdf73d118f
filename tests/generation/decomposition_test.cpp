// The decomposition rules that need no command line: identifiers and keys, the public projection,
// the snapshot file limits, and the wait loop's timing on a fake clock.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "generation/decomposition.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(Decomposition, IdentifiersAndKeys) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The two strings of 'a' sit on either side of the length limit: 128 bytes pass and 129 fail.
  // Accepted IDs here hold only letters, digits, underscores and hyphens. A dot is refused
  // anywhere, which also keeps ".." from becoming a path segment in the URLs built from these IDs.
  for (const Case& c : std::vector<Case>{{std::string(128, 'a'), true},
                                         {"Ab_9-z", true},
                                         {std::string(129, 'a'), false},
                                         {"", false},
                                         {"a.b", false},
                                         {"a b", false},
                                         {"..", false},
                                         {"\xC3\xA9", false}}) {
    EXPECT_EQ(check_decomposition_id(c.id).ok(), c.ok) << c.id;
  }
  EXPECT_EQ(decomposition_run_path("a-1", "r_2").value(), "/api/v1/image-decompositions/a-1/runs/r_2");

  const std::string generated = decomposition_idempotency_key(std::nullopt).value();
  EXPECT_TRUE(generated.starts_with("cli-decomposition-"));
  // The prefix has 18 characters, so a generated key is 54 long and stays well inside the 128-byte
  // limit for typed keys.
  EXPECT_EQ(generated.size(), std::string("cli-decomposition-").size() + 36);
  // Two calls without a typed key must differ, or two separate submissions would carry the same
  // idempotency key.
  EXPECT_NE(generated, decomposition_idempotency_key(std::nullopt).value());
  // Taken as typed when not blank and within 128 bytes; the limit counts bytes, not characters.
  EXPECT_EQ(decomposition_idempotency_key(std::string(" k ")).value(), " k ");
  // Each é takes two bytes in UTF-8, so 64 of them fill the limit of 128 exactly. One more "k"
  // below makes 129 bytes, though only 65 characters.
  std::string e_acute_64;
  for (int i = 0; i < 64; ++i) e_acute_64 += "\u00e9";
  EXPECT_EQ(decomposition_idempotency_key(e_acute_64).value(), e_acute_64);
  // U+3000 is the ideographic space, so the blank check has to know Unicode white space and not
  // just ASCII. Empty, blank and overlong keys share one message.
  for (const std::string& bad : {std::string(), std::string(" \t\u3000"), std::string(129, 'k'), e_acute_64 + "k"}) {
    EXPECT_EQ(decomposition_idempotency_key(bad).error().full(), "idempotency key must contain 1\u2013128 bytes");
  }
  // The retry key also carries the run ID and has its own prefix, so the same typed key yields
  // different operation keys for a run and for a retry of it.
  EXPECT_EQ(run_operation_key("a", "k"), "decomposition-run:a:k");
  EXPECT_EQ(retry_operation_key("a", "r", "k"), "decomposition-retry:a:r:k");
}

TEST(Decomposition, ProjectionKeepsOnlyPublicMembersAndDropsTheQuoteToken) {
  // The unknown member "x" inside partCosts must survive: the filter works on the top-level names
  // and copies the value of a kept member unchanged.
  const json quote = {{"quoteToken", "secret"}, {"totalCredits", 30}, {"partCosts", {{{"p", 1}, {"x", 2}}}}};
  EXPECT_EQ(project_decomposition_output(quote), json({{"totalCredits", 30}, {"partCosts", {{{"p", 1}, {"x", 2}}}}}));
  // Pages project their items again; parts, plans and canvas are copied whole.
  const json page = {{"items",
                      {{{"id", "a"}, {"secret", 1}, {"plan", {{"deep", {{"secret", 2}}}}}},
                       {{"id", "r"}, {"parts", {{{"partId", "p"}, {"internal", true}}}}}}},
                     {"hasMore", true},
                     {"cursorSecret", "x"}};
  EXPECT_EQ(project_decomposition_output(page),
            json({{"items",
                   {{{"id", "a"}, {"plan", {{"deep", {{"secret", 2}}}}}},
                    {{"id", "r"}, {"parts", {{{"partId", "p"}, {"internal", true}}}}}}},
                  {"hasMore", true}}));
  // Array elements are projected one by one. The number 5 turns into an empty object instead of
  // being dropped, so positions in the result still match the input.
  EXPECT_EQ(project_decomposition_output(json::array({quote, 5})),
            json::array({{{"totalCredits", 30}, {"partCosts", {{{"p", 1}, {"x", 2}}}}}, json::object()}));
  EXPECT_EQ(project_decomposition_output("text"), json::object());
}

TEST(Decomposition, SnapshotOfExactly900000BytesIsRead) {
  test::TempDir dir;
  const std::string head = R"({"id":"an-1","revision":3,"plan":{"k":1},"pad":")";
  // The three BOM bytes, the head, the padding and the two closing characters add up to 900000, so
  // the BOM counts towards the size and must be skipped before parsing. The padding lies inside a
  // JSON string, which keeps the document valid.
  test::write_file(dir / "s.json", "\xEF\xBB\xBF" + head + std::string(900000 - 3 - head.size() - 2, ' ') + "\"}");
  args::DecomposePlanArgs args;
  args.analysis_id = "an-1";
  args.plan = dir / "s.json";
  auto snapshot = read_plan_snapshot(args);
  ASSERT_TRUE(snapshot) << snapshot.error().full();
  EXPECT_EQ(snapshot->revision, 3u);
  EXPECT_EQ(snapshot->plan, json({{"k", 1}}));
}

TEST(Decomposition, WaitsSleepTheIntervalOrWhatIsLeftAndStopAtTheTimeOut) {
  test::FakeServer server;
  server.reply("GET", "/api/v1/image-decompositions/a", test::Reply::ok(R"({"id":"a","status":"running"})"));
  auto client = platform::create_api_client(server.api_url(), std::string("t")).value();
  FakeTime time;
  // One fake fills both seams, so the sleeps it records and the clock that the time-out is
  // measured on belong together and no real time passes.
  WaitSeams seams{&time, &time};
  args::Observe observe{true, {2, 0}, {5, 0}};
  const std::string path = "/api/v1/image-decompositions/a";

  // A final value needs no request and no sleep, whatever its kind calls final.
  for (const char* status : {"ready", "", "RUNNING", "completed"}) {
    // "RUNNING" ends the wait for a run, so the status is compared with its case, and an empty
    // status is final too.
    auto done = observe_decomposition(client, path, json{{"status", status}}, observe, true, ObservedKind::run, seams);
    ASSERT_TRUE(done);
  }
  // "running" is final for an analysis, while the same word keeps a run waiting below.
  auto analysis =
      observe_decomposition(client, path, json{{"status", "running"}}, observe, true, ObservedKind::analysis, seams);
  ASSERT_TRUE(analysis);
  EXPECT_EQ(time.sleeps(), 0);
  EXPECT_EQ(server.requests().size(), 0u);

  // With an interval of 2 s and a time-out of 5 s, the loop sleeps 2 s, 2 s and the remaining 1 s,
  // and sends one GET after each sleep. The server keeps answering "running", so the third answer
  // is followed by the time-out error.
  auto late = observe_decomposition(client, path, json{{"status", "queued"}}, observe, true, ObservedKind::run, seams);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full(), "observation timed out; resume GET " + path + "; do not resubmit");
  EXPECT_EQ(time.slept(), (std::vector<std::chrono::milliseconds>{2000ms, 2000ms, 1000ms}));
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace tandrel::generation
