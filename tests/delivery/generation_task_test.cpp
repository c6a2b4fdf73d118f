// Quote and task creation against the fake platform: both bodies member by member, the stderr
// identities around the one task request, keys derived from a canvas operation, and the failures
// that leave a task findable instead of paying twice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "delivery/canvas_fixture.hpp"
#include "delivery/generation_task.hpp"
#include "delivery/owned_delivery.hpp"
#include "delivery/references.hpp"
#include "delivery/task_lifecycle.hpp"
#include "local/image_codec.hpp"
#include "support/fake_generation.hpp"
#include "support/key_notice.hpp"

namespace tandrel::delivery {
namespace {

using json = nlohmann::json;
using test::Reply;

// Base request for the tests, which set the optional members they need. The prompt has two spaces
// on each side on purpose: the task body must carry them unchanged, so trimming there would show
// up as a mismatch.
GenerationRequest image_request() {
  GenerationRequest r;
  r.composition = {{"kind", "plain"}};
  r.model_inputs = {{"aspectRatio", "1:1"}, {"count", 1}};
  r.model_id = "nano_banana_2";
  r.operation = "image.generate";
  r.prompt = "  a cat  ";
  return r;
}

// Fixture that joins the canvas delivery setup with a fake generation backend and keeps the stderr
// text of the last creation, since the printed key and task ID are part of what is tested.
class GenerationTask : public test::CanvasDeliveryFixture {
 protected:
  // Runs one creation with stderr captured and stores the text in err_, replacing that of an
  // earlier call. The capture ends before the result is returned, so a failed creation leaves its
  // notices in err_ too. GoogleTest allows one stderr capture at a time, so this must not be
  // called while another is open.
  Result<CreatedGeneration> create(GenerationRequest request, QuoteOnly quote_only = QuoteOnly::no,
                                   const std::optional<PersistedOperation>& operation = std::nullopt) {
    ::testing::internal::CaptureStderr();
    auto r = create_generation_task(api_.client, std::move(request), "create task", quote_only, operation);
    err_ = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // Makes a stored canvas operation for project proj-1, with a receipt on disk. It uses a capture
  // of its own and drops the text, so notices printed while persisting never mix with what
  // create() records in err_. A failure in either step surfaces through value().
  PersistedOperation persisted() {
    auto target = fetch_canvas_target(api_, std::string("proj-1"), std::string("image.generate")).value();
    ::testing::internal::CaptureStderr();
    auto operation = persist_operation(target, std::nullopt, std::nullopt).value();
    ::testing::internal::GetCapturedStderr();
    return operation;
  }
  // Counts task requests in the server's current log, so the number starts again from zero after
  // clear_log().
  std::size_t task_posts() const { return server_.count("POST", "/api/v1/generation/tasks"); }

  // Built on server_, which belongs to the base fixture and is therefore constructed before this
  // member.
  test::FakeGeneration generation_{server_};
  std::string err_;
};

// Fills in every optional member and compares whole bodies with ==, so an extra member fails the
// test just as a missing one does.
TEST_F(GenerationTask, QuoteAndTaskBodiesCarryExactlyTheirMembers) {
  GenerationRequest request = image_request();
  request.media_references = std::vector<json>{{{"kind", "image"}, {"resourceId", "r1"}, {"url", "https://c/1"}}};
  request.output_options = json{{"pixelArt", {{"width", 64}, {"height", 32}}}};
  request.offering_key = "image.turnaround";
  request.output_profile = " pixel_art ";
  int stamps = 0;
  // The binding stamps a body just before it is sent. It runs once for the quote and once for the
  // task, hence the count of 2 and the same functionId and bindingId in both expected bodies. It
  // holds stamps by reference, so the counter has to outlive create().
  request.binding = [&stamps](json& body) {
    ++stamps;
    body["functionId"] = "image.generate";
    body["bindingId"] = "b1";
    return ok_status();
  };
  auto created = create(request);
  ASSERT_TRUE(created.ok()) << created.error().full();
  EXPECT_EQ(stamps, 2);

  const json references = json::array({{{"kind", "image"}, {"resourceId", "r1"}, {"url", "https://c/1"}}});
  // The quote carries the references at top level together with their count, and no prompt. The
  // profile was given as " pixel_art " and arrives trimmed.
  const json quote = {{"schemaVersion", "fenhollow.generation_request.v1"},
                      {"modelId", "nano_banana_2"},
                      {"operation", "image.generate"},
                      {"composition", {{"kind", "plain"}}},
                      {"modelInputs", {{"aspectRatio", "1:1"}, {"count", 1}}},
                      {"outputOptions", {{"pixelArt", {{"width", 64}, {"height", 32}}}}},
                      {"mediaReferenceCount", 1},
                      {"mediaReferences", references},
                      {"offeringKey", "image.turnaround"},
                      {"outputProfile", "pixel_art"},
                      {"functionId", "image.generate"},
                      {"bindingId", "b1"}};
  ASSERT_EQ(generation_.quote_bodies().size(), 1u);
  EXPECT_EQ(generation_.quote_bodies()[0], quote);

  ASSERT_EQ(generation_.task_bodies().size(), 1u);
  json task = generation_.task_bodies()[0];
  // The key differs on each run, so only its shape is checked: "cli-" is 4 characters and the rest
  // 36, which makes 40. It is then erased so that the remainder can be compared with a fixed body.
  const std::string key = task.value("idempotencyKey", "");
  EXPECT_TRUE(key.starts_with("cli-") && key.size() == 4 + 36) << key;
  task.erase("idempotencyKey");
  // Unlike the quote, the task sends the prompt with its outer spaces, puts the references under
  // context next to an empty text list, has no reference count, and names the token the quote
  // returned.
  const json expected_task = {{"schemaVersion", "fenhollow.generation_request.v1"},
                              {"modelId", "nano_banana_2"},
                              {"operation", "image.generate"},
                              {"userPrompt", "  a cat  "},
                              {"context", {{"textReferences", json::array()}, {"mediaReferences", references}}},
                              {"composition", {{"kind", "plain"}}},
                              {"modelInputs", {{"aspectRatio", "1:1"}, {"count", 1}}},
                              {"quoteToken", "quote-1"},
                              {"outputOptions", {{"pixelArt", {{"width", 64}, {"height", 32}}}}},
                              {"offeringKey", "image.turnaround"},
                              {"outputProfile", "pixel_art"},
                              {"functionId", "image.generate"},
                              {"bindingId", "b1"}};
  EXPECT_EQ(task, expected_task);
  EXPECT_EQ(created->task->value("id", ""), "task-1");
  EXPECT_EQ(created->quote.value("quoteToken", ""), "quote-1");
  // Exact comparison: the key notice comes first and the task line after it, with nothing else on
  // stderr. Printing the key before the ID is what leaves something to search by if the answer
  // never arrives.
  EXPECT_EQ(err_, test::key_notice(key) + "Task: task-1\n");
}

// Checks the quote body by itself, with no server. Each case lists only the members it is about,
// so unrelated members do not have to be repeated.
TEST(GenerationQuoteBody, CountsAndOptionalMembers) {
  struct Case {
    const char* name;
    std::string operation;
    std::string model;
    std::string prompt;
    std::optional<std::vector<json>> references;
    std::optional<std::string> offering;
    std::optional<std::string> profile;
    json expected;  // the members that must hold; null values must be absent
  };
  const Case cases[] = {
      {"text counts scalars of the trimmed prompt",
       "text.generate",
       "m",
       " \u00a0h\u00e9llo ",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {{"characterCount", 5}, {"mediaReferenceCount", nullptr}}},
      {"the speech model counts under any operation",
       "audio.generate",
       "volces_seed_audio_1_0",
       "abc",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {{"characterCount", 3}}},
      {"other requests carry no count",
       "image.generate",
       "volces_seed_audio_1_0x",
       "abc",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {{"characterCount", nullptr}}},
      {"an empty reference list is still sent",
       "image.generate",
       "m",
       "p",
       std::vector<json>{},
       std::nullopt,
       std::nullopt,
       {{"mediaReferenceCount", 0}, {"mediaReferences", json::array()}}},
      {"a blank profile is left out, an empty offering sent",
       "image.generate",
       "m",
       "p",
       std::nullopt,
       std::string(),
       std::string("  "),
       {{"offeringKey", ""}, {"outputProfile", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh base request, so no optional member leaks from one case into
    // the next.
    GenerationRequest request = image_request();
    request.operation = c.operation;
    request.model_id = c.model;
    request.prompt = c.prompt;
    request.media_references = c.references;
    request.offering_key = c.offering;
    request.output_profile = c.profile;
    json body = generation_quote_body(request).value();
    for (const auto& [member, value] : c.expected.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(body.contains(member)) << member;
      } else {
        // The default is a null json, so a member that is missing compares unequal to the expected
        // value and is reported by name instead of throwing.
        EXPECT_EQ(body.value(member, json()), value) << member;
      }
    }
  }
}

// The two bodies treat missing references differently: the task context always has its list, empty
// here, while the quote leaves the member out.
TEST_F(GenerationTask, WithoutReferencesTheTaskContextHasAnEmptyList) {
  ASSERT_TRUE(create(image_request()).ok());
  const json task = generation_.task_bodies().at(0);
  EXPECT_EQ(task["context"]["mediaReferences"], json::array());
  EXPECT_FALSE(generation_.quote_bodies().at(0).contains("mediaReferences"));
  // Counts and top-level references belong to the quote alone, and projectId is sent only when a
  // canvas operation is given.
  for (const char* absent : {"characterCount", "mediaReferenceCount", "mediaReferences", "projectId"}) {
    EXPECT_FALSE(task.contains(absent)) << absent;
  }
}

// A quote alone must cost nothing. No task request is sent, and since no key is needed, not even
// the key notice is printed.
TEST_F(GenerationTask, QuoteOnlyCreatesNothingAndPrintsNothing) {
  auto created = create(image_request(), QuoteOnly::yes);
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(created->task.has_value());
  // The default of 0 differs from the fake's price of 12, so a quote without the member fails
  // here.
  EXPECT_EQ(created->quote.value("saleCredits", 0), 12);
  EXPECT_EQ(task_posts(), 0u);
  EXPECT_EQ(err_, "");
}

// The key is not derived from the request: two identical requests get different keys, so the
// second one counts as a new task and not as a repeat of the first.
TEST_F(GenerationTask, EveryCallMakesANewKey) {
  ASSERT_TRUE(create(image_request()).ok());
  ASSERT_TRUE(create(image_request()).ok());
  auto bodies = generation_.task_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0]["idempotencyKey"], bodies[1]["idempotencyKey"]);
}

// With a canvas operation the key is no longer random. It is "cli-" plus the operation ID, so the
// key can be worked out again from the stored operation, and the same ID goes into canvasDelivery
// to tie the task to its place on the canvas.
TEST_F(GenerationTask, ACanvasOperationNamesTheKeyAndGetsTheTaskId) {
  PersistedOperation operation = persisted();
  auto created = create(image_request(), QuoteOnly::no, operation);
  ASSERT_TRUE(created.ok()) << created.error().full();
  const json task = generation_.task_bodies().at(0);
  const std::string key = "cli-" + operation.operation_id;
  EXPECT_EQ(task["idempotencyKey"], key);
  EXPECT_EQ(task["projectId"], "proj-1");
  EXPECT_EQ(task["canvasDelivery"], (json{{"operationId", operation.operation_id}}));
  EXPECT_EQ(err_, test::key_notice(key) + "Task: task-1\n");
  // Reads the receipt back from disk: the task ID has to be stored there and not just returned, so
  // that a later command can find it.
  EXPECT_EQ(load_receipt(operation.receipt_path).value().task_id, std::optional<std::string>("task-1"));
}

// The connection is dropped on the task request, so the caller cannot know whether a task exists.
// Sending again could pay twice; the error therefore has to give the user a way to look the task
// up, both with and without a canvas operation.
TEST_F(GenerationTask, ALostAnswerIsNeverResentAndSaysHowToFindTheTask) {
  for (bool with_operation : {false, true}) {
    SCOPED_TRACE(with_operation);
    // Each pass counts its own requests. Without this the second pass would also see the task
    // request of the first and count 2.
    server_.clear_log();
    std::optional<PersistedOperation> operation;
    if (with_operation) operation = persisted();
    server_.drop_connection("POST", "/api/v1/generation/tasks");
    auto created = create(image_request(), QuoteOnly::no, operation);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(task_posts(), 1u);
    // The failed call returns no key, so it is taken from the body the server logged. That also
    // proves the key shown to the user is the one that was really sent.
    std::string key;
    for (const auto& r : server_.requests()) {
      if (r.method == "POST" && r.path == "/api/v1/generation/tasks")
        key = json::parse(r.body).value("idempotencyKey", "");
    }
    // Only the key notice is printed. There is no task line because no ID was ever received.
    EXPECT_EQ(err_, test::key_notice(key));
    // With an operation there are two ways to find the task, by operation or in the task list;
    // without one only the list is left.
    const std::string where = with_operation ? "find it with canvas operation get --project-id proj-1 --operation-id " +
                                                   operation->operation_id + " or tasks list"
                                             : "find it with tasks list";
    EXPECT_EQ(created.error().outermost(),
              "create task: the answer was lost after the request was sent, so the task may have been created; " +
                  where + " (idempotency key " + key + ") instead of generating again");
    // The advice is wrapped around the original failure, so the API call stays in the chain
    // directly below it.
    EXPECT_EQ(created.error().chain().at(1), "call Tandrel API");
  }
}

// Each case breaks one step, and posts tells how far the flow got: 0 if it stopped before the task
// request, 1 if that request was sent and its answer was the problem.
TEST_F(GenerationTask, FailuresAroundTheTwoRequests) {
  const Reply quoted = Reply::ok(R"({"quoteToken":"q"})");
  struct Case {
    const char* name;
    Reply quote;
    Reply task;
    std::string message;
    std::size_t posts;
    // Set only by the case in which the binding, and not the server, stops the flow.
    bool refuse_task_body = false;
  };
  // The refused task comes with HTTP status 200 and success false, so the failure has to be read
  // from the body and not from the status.
  const Case cases[] = {
      {"quote without a token", Reply::ok(R"({"saleCredits":1})"), Reply::ok("{}"),
       "quote response does not contain quoteToken", 0},
      {"task answer without an ID", quoted, Reply::ok(R"({"status":"queued"})"),
       "create task response does not contain task ID", 1},
      {"refused task", quoted,
       Reply::json(200, R"({"success":false,"error":{"code":"INSUFFICIENT_CREDITS","message":"not enough credits"}})"),
       "create task failed (INSUFFICIENT_CREDITS", 1},
      {"binding refuses the task body", quoted, Reply::ok("{}"), "endpoint gone", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_log();
    server_.reply("POST", "/api/v1/generation/quotes", c.quote);
    server_.reply("POST", "/api/v1/generation/tasks", c.task);
    GenerationRequest request = image_request();
    if (c.refuse_task_body) {
      // The counter lives inside the lambda, which is why it is mutable. Call 1 stamps the quote
      // body and passes; call 2 is for the task body and fails, so the quote has been requested
      // but no task is.
      request.binding = [calls = 0](json&) mutable {
        return ++calls == 2 ? Status(Error("endpoint gone")) : ok_status();
      };
    }
    auto created = create(request);
    ASSERT_FALSE(created.ok());
    // Compares only the start, because the full text may go on after it, as it does after the
    // error code of the refused task.
    EXPECT_TRUE(created.error().full().starts_with(c.message)) << created.error().full();
    EXPECT_EQ(server_.count("POST", "/api/v1/generation/quotes"), 1u);
    EXPECT_EQ(task_posts(), c.posts);
  }
}

// Follows one task from creation through polling to a saved file, using the same calls a command
// would chain.
TEST_F(GenerationTask, ACreatedTaskRunsThroughItsPlanToItsResultFiles) {
  // A 2 by 2 image with 4 channels needs 2 * 2 * 4 = 16 bytes, all set to 255.
  const auto png = local::encode_png(local::RgbaImage(2, 2, std::vector<uint8_t>(16, 255))).value();
  const std::string bytes(png.begin(), png.end());
  generation_.add_cdn_file("a.png", bytes, "image/png");
  // The fake answers polls with these states in turn and then lists a.png as the result. The mixed
  // letter case has to be understood by the wait: the first two keep it going and the third ends
  // it, which gives the 3 polls expected below.
  generation_.plan_tasks({{"QUEUED", "Running", "SUCCEEDED"}, {"a.png"}});
  auto created = create(image_request());
  ASSERT_TRUE(created.ok());
  // One FakeTime fills both seams of the wait, so the one-second intervals take no real time.
  FakeTime time;
  auto done = wait_for_generation_task(api_.client, "task-1", std::chrono::seconds(1), std::chrono::seconds(10),
                                       WaitSeams{&time, &time});
  ASSERT_TRUE(done.ok()) << done.error().full();
  EXPECT_EQ(generation_.polls("task-1"), 3u);
  const std::filesystem::path out = files_.path() / "out.png";
  auto saved = deliver_task_results(api_.client, *done, {out, false, DirectoryMode::no, "image"});
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_EQ(test::read_file(out), bytes);
}

// The same creation is followed to three depths: not at all, until it is finished, and until its
// file is saved.
TEST_F(GenerationTask, TheLifecycleFollowsACreatedTaskAsFarAsAsked) {
  const auto png = local::encode_png(local::RgbaImage(2, 2, std::vector<uint8_t>(16, 255))).value();
  generation_.add_cdn_file("a.png", std::string(png.begin(), png.end()), "image/png");
  struct Case {
    const char* name;
    bool wait;
    bool download;
    std::size_t polls;
    bool saved;
  };
  // The last case leaves wait false and sets only download, yet expects the same 3 polls, because
  // there is no file to save before the task has finished.
  const Case cases[] = {
      {"created only", false, false, 0, false},
      {"waited for", true, false, 3, false},
      {"delivered, which implies the wait", false, true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    generation_.plan_tasks({{"QUEUED", "Running", "SUCCEEDED"}, {"a.png"}});
    // The log is not cleared between cases, so the new request is measured against the count taken
    // here.
    const std::size_t posts = task_posts();
    ObserveOptions observe = wait_only(std::chrono::seconds(1), std::chrono::seconds(10), c.wait, "create");
    observe.download = c.download;
    // The output path is set in every case, also where nothing should be saved, so a missing file
    // proves that only download writes it. The case name keeps the paths apart, so one case cannot
    // find the file of another.
    observe.output = files_.path() / (std::string(c.name) + ".png");
    FakeTime time;
    ::testing::internal::CaptureStderr();
    auto generated = run_generation_task(api_.client, image_request(), "create task", QuoteOnly::no, std::nullopt,
                                         observe, WaitSeams{&time, &time});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(generated.ok()) << generated.error().full();
    ASSERT_TRUE(generated->task);
    EXPECT_EQ(task_posts(), posts + 1);
    EXPECT_EQ(generation_.polls(generated->task->id), c.polls);
    EXPECT_EQ(generated->task->saved.has_value(), c.saved);
    EXPECT_EQ(std::filesystem::exists(*observe.output), c.saved);
    // Without polling the task is still the creation answer, "queued". After polling it is the
    // last state read.
    EXPECT_EQ(read_generation_task(generated->task->task).status, c.polls ? "SUCCEEDED" : "queued");
  }
}

// Tool runs take their states and files from their own plan and have their own task IDs, but are
// waited for with the same function as generation tasks.
TEST_F(GenerationTask, ToolRunsAreTasksOfTheirOwnPlan) {
  generation_.add_cdn_file("cut.png", "x", "image/png");
  generation_.plan_tool_runs({{"completed"}, {"cut.png"}});
  auto run = platform::request_api_data(api_.client, platform::HttpMethod::Post,
                                        "/api/v1/tools/image.remove_background_corvane/run", json{{"resourceId", "r1"}},
                                        "run remove-background tool");
  ASSERT_TRUE(run.ok()) << run.error().full();
  EXPECT_EQ((*run)["task"]["id"], "tool-task-1");
  ASSERT_EQ(generation_.tool_runs().size(), 1u);
  EXPECT_EQ(generation_.tool_runs()[0].first, "image.remove_background_corvane");
  FakeTime time;
  auto done = wait_for_generation_task(api_.client, "tool-task-1", std::chrono::seconds(1), std::chrono::seconds(1),
                                       WaitSeams{&time, &time});
  ASSERT_TRUE(done.ok());
  // The result is used twice below: its type must be the one registered with the file, and its
  // resource ID must lead to a resource with the same CDN address.
  const json& result = (*done)["resultResources"].at(0);
  EXPECT_EQ(result["mimeType"], "image/png");
  // A listed result is a resource of its own, so later tools can start from it.
  auto resource = wait_for_resource(api_.client, result["resourceId"].get<std::string>(), std::chrono::seconds(1),
                                    std::chrono::seconds(1));
  ASSERT_TRUE(resource.ok()) << resource.error().full();
  EXPECT_EQ(resource->cdn_url, result["cdnUrl"]);
}

// The quote step: the quote's token reaches only the task it pays for, and nothing of the task
// (its receipt, its notices, its request) happens when the command only quoted or the quote
// cannot pay.
TEST_F(GenerationTask, AQuotedTaskIsPaidOnlyWithATokenAndShowsOnlyThePublicQuote) {
  // The case table varies only the quote's answer and whether to stop after it. An error text
  // means the step must fail, and paid tells whether a task request may appear.
  struct Case {
    const char* name;
    bool only;
    std::optional<Reply> quote_answer;  // none: the fake platform's own quote
    std::string error;                  // empty: succeeds
    bool paid;
  };
  // A missing token and an empty one are the same refusal. The canned quotes cost 3 and the fake's
  // own costs 12, so the price check below also shows which quote was used.
  const Case cases[] = {
      {"paid", false, std::nullopt, "", true},
      {"only quoted", true, std::nullopt, "", false},
      {"no token", false, Reply::ok(R"({"saleCredits":3})"), "quote cannot pay", false},
      {"an empty token", false, Reply::ok(R"({"saleCredits":3,"quoteToken":""})"), "quote cannot pay", false},
      {"a failed quote", false, Reply::fail(400, "QUOTE_REFUSED", "quote refused"), "quote refused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_log();
    if (c.quote_answer) {
      server_.reply("POST", "/api/v1/test/quotes", *c.quote_answer);
    } else {
      generation_.serve_quote_route("/api/v1/test/quotes");
    }
    const QuoteStep quote{
        .path = "/api/v1/test/quotes", .label = "test quote", .missing_token = "quote cannot pay", .only = c.only};
    // Records each token handed to the pay callback, so the size shows whether it was called at
    // all and the content can be compared with the task body.
    std::vector<std::string> tokens;
    // Called only once a usable token exists. It puts the token into the task request and uses a
    // fixed key, so the expected stderr text can be written out in full.
    const PayForQuote pay = [&](std::string token) -> Result<QuotedRequest> {
      tokens.push_back(token);
      json body = {{"quoteToken", token}, {"idempotencyKey", "cli-quoted"}};
      return QuotedRequest{
          .task = {.request = {.path = "/api/v1/generation/tasks", .label = "create", .key = "cli-quoted"},
                   .observe = wait_only(std::chrono::seconds(1), std::chrono::seconds(1), false)},
          .body = std::move(body)};
    };
    ::testing::internal::CaptureStderr();
    auto quoted = run_quoted_task(api_.client, quote, json{{"ask", "price"}}, pay);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server_.count("POST", "/api/v1/test/quotes"), 1u);
    EXPECT_EQ(server_.count("POST", "/api/v1/generation/tasks"), c.paid ? 1u : 0u);
    EXPECT_EQ(tokens.size(), c.paid ? 1u : 0u);
    if (!c.error.empty()) {
      ASSERT_FALSE(quoted.ok());
      EXPECT_NE(quoted.error().full().find(c.error), std::string::npos) << quoted.error().full();
      EXPECT_EQ(err, "");
      // A failed step holds no quote or task, so the checks below apply only to successful cases.
      continue;
    }
    ASSERT_TRUE(quoted.ok()) << quoted.error().full();
    // The token is removed from the quote that is handed back, although the pay callback received
    // it.
    EXPECT_FALSE(quoted->quote.contains("quoteToken"));
    EXPECT_EQ(quoted->quote.value("saleCredits", 0), 12);
    EXPECT_EQ(quoted->task.has_value(), c.paid);
    if (c.paid) {
      // Ties both ends together: the token given to the callback is the one that arrived in the
      // task body.
      EXPECT_EQ(tokens.at(0), generation_.task_bodies().back().value("quoteToken", ""));
      EXPECT_EQ(err, test::key_notice("cli-quoted") + "Task: " + quoted->task->id + "\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// Removing the receipt makes the update fail after the task has already been created. The call
// reports an error, but the ID must be on stderr by then, or a paid task would be lost from view.
TEST_F(GenerationTask, AFailingReceiptUpdateStillShowsTheTaskId) {
  PersistedOperation operation = persisted();
  std::filesystem::remove(operation.receipt_path);
  auto created = create(image_request(), QuoteOnly::no, operation);
  ASSERT_FALSE(created.ok());
  // The leading newline in the search text requires the task line to start on a line of its own,
  // after the key notice.
  EXPECT_NE(err_.find("\nTask: task-1\n"), std::string::npos) << err_;
}

}  // namespace
}  // namespace tandrel::delivery
