/*
 * Checks the canvas delivery client against a fake platform server and a private receipt
 * directory. Capabilities fetched from the server become a CanvasTarget, the target becomes a
 * persisted operation with a receipt file, and the operation is added to a request body and later
 * polled until its attachment settles. Accepted run and task IDs are written back into the
 * receipt, so the receipt has to exist before an ID is recorded. The tests compare full error
 * texts, because those tell the user what was not created and which operation to query again.
 */
#include "delivery/canvas_delivery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "args/option_groups.hpp"
#include "canvas_fixture.hpp"
#include "common/hash.hpp"
#include "delivery/local_attachment.hpp"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tandrel::delivery;

// Both fetch helpers ask the server on each call, so a test can change the fake's capabilities
// between two calls and see the effect at once.
class CanvasTargets : public CanvasDeliveryFixture {
 protected:
  CanvasTarget fetch(std::optional<std::string> operation = std::nullopt) {
    return fetch_canvas_target(api_, std::string("proj-1"), operation).value();
  }
  // Success becomes the empty string, so one comparison covers both outcomes: expecting "" means
  // the fetch must succeed.
  std::string fetch_error(std::optional<std::string> operation = std::nullopt) {
    auto r = fetch_canvas_target(api_, std::string("proj-1"), operation);
    return r ? "" : r.error().full();
  }
  args::CanvasArgs canvas_args(bool no_attach = false) { return args::CanvasArgs{std::string("proj-1"), no_attach}; }
};

// A space becomes "+", "/" becomes "%2F", "~" becomes "%7E" and ":" becomes "%3A", so an ID stays
// within one path segment. Encoding would leave "." and ".." unchanged, and as path segments they
// would point at another route, so they are refused.
TEST(CanvasPaths, ProjectAndOperationAreFormEncoded) {
  EXPECT_EQ(*canvas_api_path("a b/c"), "/api/v1/projects/a+b%2Fc/canvas");
  EXPECT_EQ(*canvas_attachment_path("p~1", "op:1"), "/api/v1/projects/p%7E1/canvas/attachments/op%3A1");
  EXPECT_FALSE(canvas_api_path("..").ok());
  EXPECT_FALSE(canvas_attachment_path("p", ".").ok());
}

TEST_F(CanvasTargets, ListsAndFlagsFollowTheReadingRules) {
  json caps = canvas_.default_capabilities();
  // A wrong element costs only itself: 3 and null are dropped and "pixel_art" is kept.
  caps["outputProfiles"] = json::array({"pixel_art", 3, nullptr});
  // An object where a list belongs reads as an empty list, just like the member erased on the next
  // line. Neither fails the fetch.
  caps["imageTools"] = json::object({{"a", "b"}});
  caps.erase("workflowTasks");
  // The text "true" is not a JSON boolean, so the flag stays off.
  caps["localFileGroups"] = "true";
  caps["decompositionRuns"] = true;
  caps["unknownMember"] = 5;
  canvas_.set_capabilities(caps);
  CanvasTarget t = fetch();
  EXPECT_EQ(t.project_id, "proj-1");
  EXPECT_EQ(t.account_id, "user-1");
  EXPECT_EQ(t.api_origin, server_.api_url());
  EXPECT_EQ(t.output_profiles, std::vector<std::string>{"pixel_art"});
  EXPECT_TRUE(t.image_tools.empty());
  EXPECT_TRUE(t.workflow_tasks.empty());
  EXPECT_EQ(t.resource_types, (std::vector<std::string>{"image", "model3d"}));
  EXPECT_FALSE(t.local_file_groups);
  EXPECT_TRUE(t.decomposition_runs);
  // Every call asks again.
  fetch();
  // One request comes from the fetch that filled t and one from the repeat; a cached target would
  // leave the count at 1.
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities"), 2u);
}

TEST_F(CanvasTargets, ContractAndOperationRefusals) {
  const std::string contract = "API has no compatible backend canvas delivery contract; no generation task was created";
  // A null value stands for erasing the member, so the table covers absent members but not members
  // that hold an explicit JSON null.
  struct Case {
    const char* member;
    json value;  // null: removed
  };
  // Types count as well as values. The number 0 does not pass as a boolean, and 1.0 is refused
  // although nlohmann compares it equal to 1, so the version check has to look at the number's
  // type too.
  const Case cases[] = {{"requiresBrowser", nullptr}, {"requiresBrowser", 0}, {"backendDelivery", nullptr},
                        {"schemaVersion", "1"},       {"schemaVersion", 1.0}, {"schemaVersion", 2},
                        {"projectId", "proj-2"},      {"projectId", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "=" + c.value.dump());
    json caps = canvas_.default_capabilities();
    if (c.value.is_null()) {
      caps.erase(c.member);
    } else {
      caps[c.member] = c.value;
    }
    canvas_.set_capabilities(caps);
    EXPECT_EQ(fetch_error(), contract);
  }
  // The loop leaves its last broken capabilities in the fake; without this reset the operation
  // checks below would meet the contract error instead.
  canvas_.set_capabilities(canvas_.default_capabilities());
  EXPECT_EQ(fetch_error("image.generate"), "");
  // Operation names are compared with their case: "image.generate" is offered, "Image.Generate" is
  // not.
  EXPECT_EQ(fetch_error("Image.Generate"), "API does not support Image.Generate delivery; no task was created");

  // The wrapper puts its advice in front of the inner error instead of replacing it, and full()
  // joins the two with ": ".
  auto generation = resolve_generation_target(canvas_args(), api_, "video.generate", false);
  EXPECT_EQ(generation.error().full(),
            "default canvas delivery needs a compatible API and target; use --project-id or projects use PROJECT_ID, "
            "or explicitly --no-attach: API does not support video.generate delivery; no task was created");

  // An error answer of the capability request names what was not created.
  server_.reply("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities",
                Reply::fail(404, "NOT_FOUND", "no canvas here"));
  // Three layers show up in order: what was not created, the API failure with its code, and the
  // server's own message.
  EXPECT_EQ(fetch_error(),
            "API does not support backend canvas delivery; no generation task was created: generation API failed "
            "(NOT_FOUND): no canvas here");
}

TEST_F(CanvasTargets, WrappersRefuseWhatTheCanvasDoesNotOffer) {
  // Empties the log so that the check after the next three calls speaks for those calls alone.
  server_.clear_log();
  // Opting out is a success that holds no target, not an error. The same result comes from
  // no_attach and, in the next call, from the last argument being true.
  EXPECT_FALSE(resolve_generation_target(canvas_args(true), api_, "image.generate", false).value());
  EXPECT_FALSE(resolve_generation_target(canvas_args(), api_, "image.generate", true).value());
  EXPECT_FALSE(resolve_image_tool_target(canvas_args(true), api_, "image.outpaint").value());
  EXPECT_TRUE(server_.requests().empty());

  // Each wrapper's message ends with the work that has not begun, be it a task, a run, an upload
  // or a conversion, so the caller knows that nothing has to be undone.
  EXPECT_EQ(resolve_image_tool_target(canvas_args(), api_, "image.outpaint").error().full(),
            "API does not support image.outpaint canvas delivery; no task was created");
  EXPECT_EQ(resolve_model_function_target(canvas_args(), api_, "prompt_beautify", false).error().full(),
            "API does not support prompt_beautify canvas delivery; no task was created");
  EXPECT_EQ(resolve_decomposition_target(canvas_args(), api_, false).error().full(),
            "API does not support decomposition canvas delivery; no run was submitted");
  EXPECT_EQ(resolve_resource_type_target(canvas_args(), api_, {"video"}).error().full(),
            "API does not support video resource delivery; no local files were uploaded");
  EXPECT_EQ(require_file_group_delivery(false).error().full(),
            "API does not support local file-group delivery; no conversion or upload was started");
  EXPECT_TRUE(require_tool_delivery({"image.upscale_topaz"}, "image.upscale_topaz").ok());
}

// An accepted ID has 8 to 64 characters, starts with a letter or digit and goes on with letters,
// digits, "-" or "_". The table sits on both edges: 7 fails and 8 passes, 64 passes and 65 fails.
TEST(OperationIds, ValidationBoundsAndDerivedForms) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"abcdefg", false},   {"abcdefgh", true},   {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"-abcdefgh", false}, {"_abcdefgh", false}, {"9abc_def-", true},          {"abc.defgh", false},
      {"abc/defgh", false}, {"abcdéfgh", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(validate_operation_id(c.id).ok(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(validate_operation_id(c.id).error().full(), "invalid canvas operation ID");
    }
  }
  // The same key gives the same ID, which is what lets a repeated request find its earlier
  // receipt. The prefix has 9 characters and the digest part 48, so the ID has 57 and stays under
  // the limit of 64.
  EXPECT_EQ(keyed_operation_id("key-1"), "delivery-" + sha256_hex("key-1").substr(0, 48));
  EXPECT_EQ(keyed_operation_id("key-1").size(), 57u);
  EXPECT_TRUE(validate_operation_id(keyed_operation_id("key-1")).ok());
  // Without a key two calls must differ, or separate requests would share one receipt path.
  const std::string a = random_operation_id();
  EXPECT_EQ(a.size(), 45u);
  EXPECT_NE(a, random_operation_id());
  EXPECT_TRUE(validate_operation_id(a).ok());
}

class Receipts : public CanvasDeliveryFixture {
 protected:
  // Built by hand instead of fetched, so the origin is a fixed text and the expected path and JSON
  // can be written out in full.
  CanvasTarget target() const {
    CanvasTarget t;
    t.project_id = "proj-1";
    t.account_id = "user-1";
    t.api_origin = "http://127.0.0.1:1/api/v1";
    return t;
  }
};

TEST_F(Receipts, SameRequestConfirmsAndAnotherIsRefused) {
  auto first = persist_keyed_operation(target(), std::string("key-1")).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->operation_id, keyed_operation_id("key-1"));
  // Origin and account are hashed into directory names, so equal keys under another origin or
  // account use another file. The project is not part of the path: the same key used for a second
  // project lands on this same file and has to be told apart by its content.
  EXPECT_EQ(first->receipt_path, deliveries() / sha256_hex("http://127.0.0.1:1/api/v1") / sha256_hex("user-1") /
                                     (first->operation_id + ".json"));
  const std::string bytes = read_file(first->receipt_path);
  EXPECT_EQ(json::parse(bytes),
            json::parse(R"({"schemaVersion":1,"apiOrigin":"http://127.0.0.1:1/api/v1",
      "accountId":"user-1","projectId":"proj-1","operationId":")" +
                        first->operation_id + R"(","kind":"generation","resourceId":null,"taskId":null})"));
  // Parsing would accept trailing white space, so the last byte is checked on its own: the file
  // ends without a newline.
  EXPECT_EQ(bytes.back(), '}');

  ASSERT_TRUE(record_receipt_task_id(first->receipt_path, "task-1").ok());
  // The same key reaches the same receipt, whatever its task ID holds.
  auto again = persist_keyed_operation(target(), std::string("key-1")).value();
  EXPECT_EQ(again->receipt_path, first->receipt_path);
  EXPECT_EQ(json::parse(read_file(first->receipt_path))["taskId"], "task-1");

  // Holds the bytes before the refused calls, to prove afterwards that none of them touched the
  // file.
  const std::string kept = read_file(first->receipt_path);
  const std::string mismatch = "operation receipt belongs to another request; query the original operation";
  // This call and the next two each change one thing against the stored receipt: the resource ID,
  // then the kind, then the project. One difference is enough for a refusal.
  EXPECT_EQ(persist_operation(target(), std::string("res-1"), first->operation_id).error().full(), mismatch);
  EXPECT_EQ(persist_operation_kind(target(), std::nullopt, first->operation_id, "media_job").error().full(), mismatch);
  CanvasTarget other = target();
  other.project_id = "proj-2";
  EXPECT_EQ(persist_operation(other, std::nullopt, first->operation_id).error().full(), mismatch);
  EXPECT_EQ(read_file(first->receipt_path), kept);
  // Without a target there is nothing to deliver to, so a key alone yields success with no
  // operation.
  EXPECT_FALSE(persist_keyed_operation(std::nullopt, std::string("key-1")).value());
  EXPECT_EQ(persist_operation(target(), std::nullopt, std::string("bad id")).error().full(),
            "invalid canvas operation ID");
}

TEST_F(Receipts, UpdatesCheckKindAndRefuseUnknownMembers) {
  auto run = persist_decomposition_operation(target(), "run-key").value();
  ASSERT_TRUE(run);
  ASSERT_TRUE(record_receipt_run(run, "run-1").ok());
  // Recording the same run again is accepted, so a repeated update does no harm; a different run
  // is refused and "run-1" stays in the file.
  ASSERT_TRUE(record_receipt_run(run, "run-1").ok());
  EXPECT_EQ(record_receipt_run(run, "run-2").error().full(),
            "decomposition receipt does not match the accepted run; query the original canvas operation");
  EXPECT_EQ(json::parse(read_file(run->receipt_path))["sourceRunId"], "run-1");
  // The receipt was made for a decomposition, so the updates meant for media jobs and local
  // artifacts must refuse it.
  EXPECT_EQ(record_receipt_source_job(*run, "job-1").error().full(),
            "media job receipt does not match the accepted job; query the original canvas operation");
  EXPECT_EQ(record_receipt_artifacts(*run, Manifest{}).error().full(), "local receipt identity mismatch");

  auto generation = persist_generation_operation(target()).value();
  // The number 5 is not taken as a task ID and is not converted to text. The message points to the
  // persisted operation, since the task was accepted and must not simply be submitted again.
  EXPECT_EQ(record_accepted_generation(generation, json{{"id", 5}}).error().full(),
            "accepted generation has no task ID; recover using the persisted canvas operation ID");
  ASSERT_TRUE(record_accepted_generation(generation, json{{"id", "task-9"}}).ok());
  EXPECT_EQ(json::parse(read_file(generation->receipt_path))["taskId"], "task-9");

  // A member written by hand makes the receipt unreadable for every later update.
  json edited = json::parse(read_file(generation->receipt_path));
  // Receipts are read strictly, unlike capabilities, where an unknown member is ignored.
  edited["note"] = "mine";
  write_file(generation->receipt_path, edited.dump());
  auto refused = record_receipt_task_id(generation->receipt_path, "task-10");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().full().find("unknown field `note`"), std::string::npos) << refused.error().full();
}

TEST(ReceiptRecords, ManifestReadingRules) {
  // Leaves out resourceId and taskId on purpose: a receipt without them still reads, with
  // resource_id unset.
  const std::string head =
      R"({"schemaVersion":1,"apiOrigin":"a","accountId":"b","projectId":"p","operationId":"delivery-x","kind":"local",)";
  const std::string artifact =
      R"("path":"/x.png","kind":"image","mime":"image/png","size":3,"sha256":"ab","operationId":"local-1",)"
      R"("completing":false,"admitted":false)";
  // Extra text goes inside the single file object and group text after the files array, so each
  // case changes one level of the JSON. Both have to bring their own leading comma.
  auto read = [&](const std::string& extra, const std::string& group = "") {
    return read_receipt(head + R"("localArtifacts":{"files":[{)" + artifact + extra + "}]" + group + "}}");
  };
  auto missing = read("");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().full().find("missing field `uploadedParts`"), std::string::npos);
  // An explicit null counts as absent for chunkSize, uploadId and fileGroup, whereas uploadedParts
  // has to be there even when it is 0.
  auto nulls = read(R"(,"uploadedParts":0,"chunkSize":null,"uploadId":null)", R"(,"fileGroup":null)");
  ASSERT_TRUE(nulls.ok()) << nulls.error().full();
  EXPECT_FALSE(nulls->local_artifacts->files[0].chunk_size);
  EXPECT_FALSE(nulls->local_artifacts->file_group);
  EXPECT_FALSE(nulls->resource_id);
  auto with_meta = read(R"(,"uploadedParts":2,"chunkSize":7,"metadata":{"width":2,"height":1})");
  ASSERT_TRUE(with_meta.ok());
  EXPECT_EQ(*with_meta->local_artifacts->files[0].chunk_size, 7u);
  // Written back in the fixed member order, metadata kept.
  json encoded = json::parse(encode_receipt(*with_meta).value());
  EXPECT_EQ(encoded["localArtifacts"]["files"][0]["metadata"], json({{"width", 2}, {"height", 1}}));
  // Absent values are written in two ways: resourceId comes back as null although the input had
  // none, while an unset fileGroup is left out.
  EXPECT_EQ(encoded["localArtifacts"]["files"][0]["resourceId"], nullptr);
  EXPECT_FALSE(encoded["localArtifacts"].contains("fileGroup"));

  Receipt bad = *with_meta;
  // The byte 0xff never occurs in valid UTF-8. Encoding has to report it as an error naming the
  // member, where nlohmann's default dump would throw.
  bad.local_artifacts->files[0].path = "/x\xff.png";
  EXPECT_EQ(encode_receipt(bad).error().full(), "path contains invalid UTF-8 characters");
}

// Without an operation the body stays as it was. With one, canvasDelivery is replaced and not
// merged, so the old "x" is gone, and unrelated members such as prompt survive.
TEST(CanvasDeliveryMember, ReplacesBothMembers) {
  json body{{"projectId", "old"}, {"canvasDelivery", {{"x", 1}}}, {"prompt", "p"}};
  add_canvas_delivery_member(body, std::nullopt);
  EXPECT_EQ(body["projectId"], "old");
  add_canvas_delivery_member(body, PersistedOperation{"proj-1", "delivery-1", {}});
  EXPECT_EQ(body,
            json({{"projectId", "proj-1"}, {"canvasDelivery", {{"operationId", "delivery-1"}}}, {"prompt", "p"}}));
}

class Attachments : public CanvasDeliveryFixture {
 protected:
  PersistedOperation op{"proj-1", "delivery-op-1", {}};
  FakeTime time;
  // One fake object fills both seams, so the tests count waits with sleeps() and need no real
  // delay.
  WaitSeams seams{&time, &time};
  std::size_t polls() const { return server_.count("GET", "/api/v1/projects/proj-1/canvas/attachments/delivery-op-1"); }
};

TEST_F(Attachments, WaitStopsAtTheTimeOutWithoutAnErrorOfItsOwn) {
  canvas_.script_status(op.operation_id, {"pending"});
  // The pause between polls is 2 s and the time-out 300 ms. The first answer is pending, one sleep
  // follows, the second answer is still pending and the time is up: one sleep, two polls.
  WaitRule rule{true, std::chrono::seconds(2), std::chrono::milliseconds(300)};
  // Running out of time returns the last answer as a success. Whether pending is good enough is
  // left to check_delivery_status.
  json a = poll_canvas_attachment(api_.client, op, rule, seams).value();
  EXPECT_EQ(time.sleeps(), 1);
  EXPECT_EQ(polls(), 2u);
  EXPECT_EQ(a["apiOrigin"], api_.client.base_url);
  EXPECT_EQ(a["projectUrl"], nullptr);
  EXPECT_TRUE(check_delivery_status(a, false).ok());
  // With the flag set, pending is an error. The status is printed as JSON text, hence the quotes
  // around it here and the bare null for a missing status.
  EXPECT_EQ(check_delivery_status(a, true).error().full(),
            "canvas delivery is \"pending\"; query/retry operation \"delivery-op-1\" without repeating generation");

  // Without waiting a pending answer ends the poll at once.
  server_.clear_log();
  EXPECT_TRUE(poll_canvas_attachment(api_.client, op, WaitRule{false}, seams).ok());
  EXPECT_EQ(polls(), 1u);
}

TEST_F(Attachments, SettledStatesAndRefusedAnswers) {
  // The second answer settles the delivery, so the poll ends after two requests, long before the
  // 60 s are over.
  canvas_.script_status(op.operation_id, {"pending", "failed"});
  WaitRule rule{true, std::chrono::milliseconds(500), std::chrono::seconds(60)};
  json failed = poll_canvas_attachment(api_.client, op, rule, seams).value();
  EXPECT_EQ(polls(), 2u);
  // A failed delivery is refused even with the flag off, which tolerates only a pending one.
  EXPECT_EQ(check_delivery_status(failed, false).error().full(),
            "canvas delivery is \"failed\"; query/retry operation \"delivery-op-1\" without repeating generation");

  canvas_.script_status(op.operation_id, {"completed"});
  // A status the client does not know is an error at once; it is neither waited on nor passed to
  // the caller.
  EXPECT_EQ(poll_canvas_attachment(api_.client, op, rule, seams).error().full(), "invalid canvas delivery state");

  // An answer for another operation fails before its status is looked at.
  server_.reply(
      "GET", "/api/v1/projects/proj-1/canvas/attachments/delivery-op-1",
      Reply::ok(R"({"schemaVersion":1,"projectId":"proj-1","operationId":"other","delivery":{"status":"x"}})"));
  EXPECT_EQ(poll_canvas_attachment(api_.client, op, rule, seams).error().full(),
            "canvas delivery response identity does not match request");
  json no_status{{"operationId", "delivery-op-1"}, {"delivery", json::object()}};
  EXPECT_EQ(check_delivery_status(no_status, true).error().full(),
            "canvas delivery is null; query/retry operation \"delivery-op-1\" without repeating generation");
}

}  // namespace
}  // namespace tandrel::test
