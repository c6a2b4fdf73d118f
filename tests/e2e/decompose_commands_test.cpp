// The `image decompose` commands run by the packaged binary against the fake platform: an analysis
// exported, edited, saved and run into the canvas with its parts downloaded; a run killed during
// its part downloads and resumed with get-run; the local refusals that send nothing; waits and
// listings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <regex>

#include "common/hash.hpp"
#include "killed_run.hpp"
#include "local/image_codec.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_decomposition.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_server.hpp"
#include "support/key_notice.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Part = FakeDecomposition::Part;

constexpr std::uint64_t kFarFutureMs = 4102444800000;  // 2100-01-01

// Encodes a 2x2 image that is opaque white except for the first byte, the red channel of the first
// pixel. Different `red` values give files that can be told apart, and the same value gives the
// same bytes again, so a test can compare a download with a fresh call.
std::string png_bytes(std::uint8_t red) {
  local::RgbaImage image(2, 2);
  for (auto& byte : image.pixels) byte = 255;
  image.pixels[0] = red;
  auto encoded = local::encode_png(image);
  return std::string(encoded->begin(), encoded->end());
}

// The member `name` of the stderr line "Name: value".
std::string stderr_value(const std::string& err, const std::string& name) {
  std::smatch m;
  // `name` becomes part of the pattern unescaped, so it must not contain regex characters. The
  // first matching line wins, the value ends at the line break, and a missing line gives the same
  // empty string as an empty value.
  if (!std::regex_search(err, m, std::regex(name + ": ([^\n]*)"))) return {};
  return m[1];
}

// Connects fakes for accounts, canvas, generation and decomposition to one server and runs the
// packaged program against it as a logged-in user. A test plans the states and parts the platform
// will report, runs commands, then compares the files in the work directory with the request
// bodies the fakes recorded.
class DecomposeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts_.add_project({"proj-1", "Game"});
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), kFarFutureMs);
    // Starts from the defaults and switches on one flag, so that the canvas announces support for
    // decomposition runs without losing its other capabilities.
    json capabilities = canvas_.default_capabilities();
    capabilities["decompositionRuns"] = true;
    canvas_.set_capabilities(capabilities);
    generation_.add_cdn_file("a.png", png_bytes(1), "image/png");
    generation_.add_cdn_file("b.png", png_bytes(2), "image/png");
    // Not a decodable image, only text with the WebP markers. The tests compare it byte for byte
    // after the download, so parts must be stored as received.
    generation_.add_cdn_file("c.webp", "RIFF....WEBPVP8 ", "image/webp");
  }

  ChildResult run(std::vector<std::string> args) const { return sandbox_.run(args); }
  fs::path work(const std::string& name) const { return sandbox_.work_dir() / name; }
  json read_json(const std::string& name) const { return json::parse(read_file(work(name))); }
  fs::path receipt(const std::string& op) const {
    // Receipts are kept apart by hashed server origin and hashed user ID, then named after the
    // canvas operation. The user ID must be the one SetUp writes into the session.
    return sandbox_.config_dir() / "deliveries" / sha256_hex(server_.api_url()) / sha256_hex("user-1") / (op + ".json");
  }
  // An analysis exported to `name`, ready to be passed as --plan.
  void analyze_to(const std::string& name) {
    // The --output option makes the command wait for the finished analysis. A failed ASSERT in
    // here returns only from this helper; the calling test goes on and fails later for want of the
    // file.
    ChildResult r = run({"image", "decompose", "analyze", "--resource-id", "src-1", "--kind", "humanoid", "--output",
                         name, "--poll-interval", "1ms"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Order matters in this group: the members below take server_ in their initialisers, and
  // decomposition_ also takes generation_.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  FakeGeneration generation_{server_};
  FakeDecomposition decomposition_{server_, generation_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(DecomposeCommands, AnalyzeEditSaveRunIntoTheCanvasRetryAndFetchTheRest) {
  ChildResult config = run({"image", "decompose", "config"});
  ASSERT_EQ(config.exit_code, 0) << config.err;
  EXPECT_EQ(json::parse(config.out), json({{"enabled", true},
                                           {"analysisConfigured", true},
                                           {"analysisCredits", 4},
                                           {"configRevision", 7},
                                           {"analysisPolicy", {{"mode", "auto"}}},
                                           {"maxParts", 12},
                                           {"catalogs", {"humanoid"}}}));

  // --output implies waiting; the file is the projected analysis, usable as --plan.
  ChildResult analyze = run({"image", "decompose", "analyze", "--resource-id", "src-1", "--kind", "humanoid",
                             "--output", "plans/a.json", "--poll-interval", "1ms"});
  ASSERT_EQ(analyze.exit_code, 0) << analyze.err;
  // The analysis goes to the file only, so stdout stays empty.
  EXPECT_EQ(analyze.out, "");
  // No key was given, so the program made one up. The pattern asks for a version 4 UUID behind the
  // prefix: a 4 opens the third group and one of 8, 9, a or b the fourth.
  const std::string key = printed_idempotency_key(analyze.err);
  EXPECT_TRUE(
      std::regex_match(key, std::regex("cli-decomposition-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                       "[0-9a-f]{12}")))
      << key;
  // Compares all of stderr, order included. The key stands before the analysis ID, so it is
  // already known to the user if the command dies while the request is under way.
  EXPECT_EQ(analyze.err, "Analysis price: 4 credits\n" + key_notice(key) + "Analysis ID: analysis-1\n");
  // The configRevision of 7 is the one the config command reported above, which ties the request
  // to the configuration the price came from.
  EXPECT_EQ(
      decomposition_.analysis_bodies(),
      std::vector<json>(
          {{{"configRevision", 7}, {"idempotencyKey", key}, {"kind", "humanoid"}, {"sourceResourceId", "src-1"}}}));
  const std::string exported = read_file(work("plans/a.json"));
  EXPECT_NE(exported.back(), '\n');
  json snapshot = json::parse(exported);
  EXPECT_EQ(snapshot["status"], "ready");
  EXPECT_EQ(snapshot["revision"], 1);
  // The fake's analysis may carry more than a user should see; the export holds a selection of its
  // fields, and internalCost is not among them.
  EXPECT_FALSE(snapshot.contains("internalCost"));

  // Only the plan is edited; the saved analysis has the next revision.
  snapshot["plan"]["parts"].push_back({{"name", "cape"}});
  // Three bytes of UTF-8 byte order mark go in front of the JSON, as some editors write them. The
  // program has to skip them, because a strict JSON parser would stop at the first byte.
  write_file(work("plans/edited.json"), "\xEF\xBB\xBF" + snapshot.dump());
  ChildResult save = run({"image", "decompose", "save-plan", "--analysis-id", "analysis-1", "--plan",
                          "plans/edited.json", "--output", "plans/r2.json"});
  ASSERT_EQ(save.exit_code, 0) << save.err;
  // Only the plan and the revision it was based on are sent, not the rest of the snapshot.
  // Revision 1 goes out and the saved analysis comes back as revision 2, which the run below must
  // quote.
  EXPECT_EQ(decomposition_.plan_saves(), std::vector<json>({{{"plan", snapshot["plan"]}, {"revision", 1}}}));
  EXPECT_EQ(read_json("plans/r2.json")["revision"], 2);

  // A quote prints without its token and resolves no canvas.
  ChildResult quote = run({"image", "decompose", "run", "--analysis-id", "analysis-1", "--plan", "plans/r2.json",
                           "--project-id", "proj-1", "--quote-only"});
  ASSERT_EQ(quote.exit_code, 0) << quote.err;
  json printed_quote = json::parse(quote.out);
  EXPECT_FALSE(printed_quote.contains("quoteToken"));
  EXPECT_EQ(printed_quote["unitCredits"], 10);
  EXPECT_EQ(quote.err, "");
  // No capability request and no run: asking for the price neither prepares a canvas delivery nor
  // creates anything that has to be paid for.
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities"), 0u);
  EXPECT_EQ(decomposition_.run_bodies().size(), 0u);

  // The first list holds the states the run reports one after another, the second its parts. The
  // failed part sits in the middle on purpose, so that the file numbering below has a gap to show.
  decomposition_.plan_runs(
      {{"queued", "running", "completed"},
       {Part{"head", "completed", "a.png", "image/png", nullptr}, Part{"body", "failed", "", "", {{"code", "BLOCKED"}}},
        Part{"cape", "completed", "c.webp", "image/webp", nullptr}}});
  // There is no --wait here; --output-dir alone makes the command follow the run to its end. The
  // key starts with a space to show that it is used exactly as given.
  ChildResult made =
      run({"image", "decompose", "run", "--analysis-id", "analysis-1", "--plan", "plans/r2.json", "--project-id",
           "proj-1", "--idempotency-key", " my key", "--output-dir", "parts", "--poll-interval", "1ms"});
  // One failed part does not fail the command. The run as a whole is completed, and the failure is
  // recorded in the manifest.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The operation ID is "delivery-" and the first 48 hex digits of a hash over the action, the
  // analysis and the key. Being derived and not random, it comes out the same when the command is
  // repeated with the same key, so a repeat refers to the same canvas delivery.
  const std::string op = "delivery-" + sha256_hex("decomposition-run:analysis-1: my key").substr(0, 48);
  EXPECT_EQ(stderr_value(made.err, "Canvas operation"), op);
  // The second argument is the key as the notice shows it: quoted, because the leading space would
  // be lost if it were pasted into a shell bare.
  EXPECT_NE(made.err.find(key_notice(" my key", "' my key'")), std::string::npos) << made.err;
  EXPECT_LT(made.err.find("Idempotency key"), made.err.find("Canvas operation"));
  EXPECT_NE(made.err.find("Run ID: run-1\n"), std::string::npos);
  json body = decomposition_.run_bodies().at(0);
  EXPECT_EQ(body["idempotencyKey"], " my key");
  EXPECT_EQ(body["canvasDelivery"], json({{"operationId", op}}));
  EXPECT_EQ(body["projectId"], "proj-1");
  // Taken from r2.json, the file written by save-plan. The view and style modes checked below were
  // not given on the command line and are the defaults.
  EXPECT_EQ(body["planRevision"], 2);
  EXPECT_EQ(body["plan"], snapshot["plan"]);
  EXPECT_EQ(body["viewMode"], "single");
  EXPECT_EQ(body["styleMode"], "original");
  // The receipt is stored under the operation ID and names the run it belongs to, which links the
  // delivery on this machine to the run on the platform.
  json receipt_json = json::parse(read_file(receipt(op)));
  EXPECT_EQ(receipt_json["kind"], "decomposition");
  EXPECT_EQ(receipt_json["sourceRunId"], "run-1");

  json run_doc = json::parse(made.out);
  EXPECT_EQ(run_doc["status"], "completed");
  EXPECT_EQ(run_doc["canvas"]["delivery"]["status"], "delivered");
  // Part names keep the positions of parts that produced nothing.
  EXPECT_EQ(read_file(work("parts/part-001.png")), png_bytes(1));
  // The number in a file name is the part's place in the run, not a count of downloads: head is
  // 001 and cape 003, though only two files exist. That lets a later retry fill in 002 without
  // renaming. The extension follows the part's type.
  EXPECT_EQ(read_file(work("parts/part-003.webp")), "RIFF....WEBPVP8 ");
  EXPECT_FALSE(fs::exists(work("parts/part-002.png")));
  json manifest = read_json("parts/manifest.json");
  EXPECT_EQ(manifest["analysisId"], "analysis-1");
  EXPECT_EQ(manifest["runId"], "run-1");
  ASSERT_EQ(manifest["files"].size(), 3u);
  EXPECT_EQ(manifest["files"][0], json({{"partId", "head"},
                                        {"resourceId", "part-run-1-1"},
                                        {"taskId", "ptask-run-1-1"},
                                        {"url", server_.base_url() + "/cdn/a.png"},
                                        {"file", "part-001.png"},
                                        {"status", "downloaded"}}));
  // A part that failed has no file, url or resourceId in the manifest, just its status and the
  // platform's error.
  EXPECT_EQ(manifest["files"][1], json({{"partId", "body"}, {"status", "failed"}, {"error", {{"code", "BLOCKED"}}}}));
  EXPECT_EQ(manifest["files"][2]["file"], "part-003.webp");

  // The failed part is retried under its own operation key; get-run then fetches only it.
  decomposition_.plan_retry({Part{"body", "completed", "b.png", "image/png", nullptr}});
  // Waits for the retried part but downloads nothing, as no --output-dir is given; fetching is
  // left to the get-run below.
  ChildResult retry =
      run({"image", "decompose", "retry", "--analysis-id", "analysis-1", "--run-id", "run-1", "--part-id", "body",
           "--project-id", "proj-1", "--idempotency-key", "r1", "--wait", "--poll-interval", "1ms"});
  ASSERT_EQ(retry.exit_code, 0) << retry.err;
  // The retry hashes a different action name and the run ID as well, so its operation cannot be
  // confused with that of the run, even under an equal key.
  EXPECT_EQ(stderr_value(retry.err, "Canvas operation"),
            "delivery-" + sha256_hex("decomposition-retry:analysis-1:run-1:r1").substr(0, 48));
  EXPECT_NE(retry.err.find(key_notice("r1")), std::string::npos);
  // The retry is priced for the one part only, with the plan revision and the modes of the run it
  // repairs.
  EXPECT_EQ(decomposition_.quote_bodies().back(), json({{"partIds", {"body"}},
                                                        {"planRevision", 2},
                                                        {"runId", "run-1"},
                                                        {"styleMode", "original"},
                                                        {"viewMode", "single"}}));
  json retry_body = decomposition_.retry_bodies().at(0);
  EXPECT_EQ(retry_body["partIds"], json({"body"}));
  // The retried part keeps index 1, so its file will be part-002.
  EXPECT_EQ(json::parse(retry.out)["parts"][1]["status"], "completed");

  // The directory already exists, but its manifest names this very analysis and run, so get-run
  // goes on in it instead of refusing.
  ChildResult rest = run({"image", "decompose", "get-run", "--analysis-id", "analysis-1", "--run-id", "run-1",
                          "--output-dir", "parts", "--poll-interval", "1ms"});
  ASSERT_EQ(rest.exit_code, 0) << rest.err;
  EXPECT_EQ(read_file(work("parts/part-002.png")), png_bytes(2));
  // Still one request per file over both commands: parts marked as downloaded are not fetched a
  // second time.
  EXPECT_EQ(server_.count("GET", "/cdn/a.png"), 1u);
  EXPECT_EQ(server_.count("GET", "/cdn/c.webp"), 1u);
  const json final_manifest = read_json("parts/manifest.json");
  for (const json& entry : final_manifest.at("files")) EXPECT_EQ(entry["status"], "downloaded");
}

TEST_F(DecomposeCommands, PartDownloadsKilledOrFailedResumeWithGetRunFetchingOnlyTheMissingParts) {
  analyze_to("a.json");
  generation_.add_cdn_file("d.png", png_bytes(4), "image/png");
  // The run is completed at once, so the only thing left to interrupt is the downloading.
  decomposition_.plan_runs(
      {{"completed"},
       {Part{"p1", "completed", "a.png"}, Part{"p2", "completed", "b.png"}, Part{"p3", "completed", "d.png"}}});
  // The user kills the program while the second part is on its way.
  std::atomic<int> b_requests{0};
  server_.on("GET", "/cdn/b.png", [&](const RecordedRequest&) {
    if (b_requests++ == 0) kill_running_child();
    return Reply{200, png_bytes(2), "image/png"};
  });
  ChildResult killed = run({"image", "decompose", "run", "--analysis-id", "analysis-1", "--plan", "a.json",
                            "--no-attach", "--output-dir", "parts"});
  // SIGKILL gives the program no chance to clean up, so the checks that follow see just what it
  // had put on disk beforehand.
  ASSERT_EQ(killed.term_signal, SIGKILL) << killed.err;
  // The manifest must exist before the downloads end and be updated after each part. Written only
  // at the end, it would be missing here and the run could not be resumed from the directory.
  json manifest = read_json("parts/manifest.json");
  EXPECT_EQ(manifest["files"][0]["status"], "downloaded");
  EXPECT_EQ(manifest["files"][1]["status"], "pending");
  EXPECT_EQ(manifest["files"][2]["status"], "pending");
  // An unfinished download must not appear under its final name, where it could be taken for a
  // complete part.
  EXPECT_FALSE(fs::exists(work("parts/part-002.png")));

  // Running the paid command again is refused, naming the command that goes on.
  ChildResult again = run({"image", "decompose", "run", "--analysis-id", "analysis-1", "--plan", "a.json",
                           "--no-attach", "--output-dir", "parts"});
  EXPECT_EQ(again.err,
            "tandrel-cli: output already exists; choose a new path; it holds the parts of run run-1: fetch the "
            "missing ones with image decompose get-run --analysis-id analysis-1 --run-id run-1 --output-dir parts\n");

  // Resumed, the third part fails: the manifest still says what is there and the error names
  // the command that goes on.
  generation_.fail_cdn_once("d.png", 500);
  const std::vector<std::string> resume = {"image",    "decompose", "get-run",      "--analysis-id", "analysis-1",
                                           "--run-id", "run-1",     "--output-dir", "parts"};
  ChildResult failed = run(resume);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err,
            "tandrel-cli: download interrupted; manifest parts/manifest.json; use get-run, never "
            "recreate the run: download part returned HTTP status 500 Internal Server Error\n");
  manifest = read_json("parts/manifest.json");
  // The second part arrived in this attempt before the third failed, and that progress is kept
  // although the command ends with an error.
  EXPECT_EQ(manifest["files"][1]["status"], "downloaded");
  EXPECT_EQ(manifest["files"][2]["status"], "pending");

  // A part renamed into place just before a kill stands under its name while the manifest still
  // says pending: it is fetched again over it, never a reason the directory cannot be finished.
  write_file(work("parts/part-003.png"), "left by a killed run");
  ChildResult done = run(resume);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(server_.count("GET", "/cdn/a.png"), 1u);
  // Two requests for the second part: the one that was cut off and the one made by the first
  // resume. The last resume asks only for the third part.
  EXPECT_EQ(b_requests.load(), 2);
  EXPECT_EQ(read_file(work("parts/part-002.png")), png_bytes(2));
  EXPECT_EQ(read_file(work("parts/part-003.png")), png_bytes(4));
  const json final_manifest = read_json("parts/manifest.json");
  for (const json& entry : final_manifest.at("files")) EXPECT_EQ(entry["status"], "downloaded");
  // Nothing staged by the killed run is left behind.
  for (const auto& item : fs::directory_iterator(work("parts"))) {
    // Files still being written have names starting with a dot, so one such name left over would
    // mean the resume did not tidy up.
    EXPECT_NE(item.path().filename().string().front(), '.') << item.path();
  }
  // The killed command, the refused repeat and the two resumes together created a single run, so
  // the user pays for one.
  EXPECT_EQ(decomposition_.run_bodies().size(), 1u);
}

TEST_F(DecomposeCommands, LocalRefusalsSendNothing) {
  // An existing file and an existing directory without a manifest, used below as output paths that
  // must not be overwritten.
  write_file(work("taken.json"), "{}");
  fs::create_directories(work("taken-dir"));
  // A manifest whose run is no identifier names no command to go on with.
  fs::create_directories(work("odd-parts"));
  write_file(work("odd-parts/manifest.json"), R"({"analysisId":"analysis-1","runId":"run-1\u001b[2J","files":[]})");
  // Writes the file and returns its name, so a case can create its plan in place. All these files
  // are written while the table is built, before any command runs; the last case uses good.json,
  // which an earlier entry wrote.
  auto snapshot = [&](const std::string& name, const std::string& text) {
    write_file(work(name), text);
    return name;
  };
  const std::string head = R"({"id":"analysis-1","revision":1,"plan":{},"pad":")";
  // One byte over the limit of 900000. The head has 49 bytes and the closing quote and brace 2,
  // which leaves 899950 fillers: 49 + 899950 + 2 = 900001. The document is a valid snapshot
  // otherwise, so its size is the only reason to refuse it.
  const std::string big = snapshot("big.json", head + std::string(900001 - head.size() - 2, 'x') + "\"}");
  ASSERT_EQ(fs::file_size(work(big)), 900001u);
  const std::string snapshot_message =
      "plan must be an analysis snapshot with matching id, positive revision and plan object";
  const std::string id_message = "invalid decomposition identifier";
  const std::string key_message = "idempotency key must contain 1\u2013128 bytes";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Most entries break a single rule. An ID of 129 characters is one too long; dots, blanks and
  // slashes are refused. A key of three spaces counts as empty, although " my key" is accepted
  // above. The snapshot needs the matching ID, a revision that is a number above zero and a plan
  // that is an object. In twice.json the text up to the first revision's value takes 31
  // characters, the comma is the 32nd, and the repeated name ends at column 42, the place the
  // parser reports.
  const std::vector<Case> cases = {
      {{"analyze", "--resource-id", "src.1", "--kind", "object"}, id_message},
      {{"analyze", "--resource-id", std::string(129, 'r'), "--kind", "object"}, id_message},
      {{"analyze", "--resource-id", "src 1", "--kind", "object"}, id_message},
      {{"analyze", "--resource-id", "src-1", "--kind", "object", "--idempotency-key", "   "}, key_message},
      {{"analyze", "--resource-id", "src-1", "--kind", "object", "--idempotency-key", std::string(129, 'k')},
       key_message},
      {{"analyze", "--resource-id", "src-1", "--kind", "object", "--output", "taken.json"},
       "output already exists; choose a new path"},
      {{"get", "--analysis-id", "a/b"}, id_message},
      {{"save-plan", "--analysis-id", "analysis-1", "--plan", big}, "plan snapshot exceeds 900 KB"},
      {{"save-plan", "--analysis-id", "analysis-1", "--plan",
        snapshot("other.json", R"({"id":"analysis-2","revision":1,"plan":{}})")},
       snapshot_message},
      {{"save-plan", "--analysis-id", "analysis-1", "--plan",
        snapshot("zero.json", R"({"id":"analysis-1","revision":0,"plan":{}})")},
       snapshot_message},
      {{"save-plan", "--analysis-id", "analysis-1", "--plan",
        snapshot("negative.json", R"({"id":"analysis-1","revision":-1,"plan":{}})")},
       snapshot_message},
      {{"save-plan", "--analysis-id", "analysis-1", "--plan",
        snapshot("text.json", R"({"id":"analysis-1","revision":"1","plan":{}})")},
       snapshot_message},
      {{"save-plan", "--analysis-id", "analysis-1", "--plan",
        snapshot("array.json", R"({"id":"analysis-1","revision":1,"plan":[]})")},
       snapshot_message},
      {{"save-plan", "--analysis-id", "analysis-1", "--plan",
        snapshot("twice.json", R"({"id":"analysis-1","revision":1,"revision":2,"plan":{}})")},
       "duplicate field `revision` at line 1 column 42"},
      {{"run", "--analysis-id", "analysis-1", "--plan",
        snapshot("good.json", R"({"id":"analysis-1","revision":1,"plan":{}})"), "--output-dir", "taken-dir"},
       "output already exists; choose a new path"},
      {{"retry", "--analysis-id", "analysis-1", "--run-id", "run-1", "--part-id", "p1", "--part-id", "p1"},
       "duplicate part ID"},
      {{"retry", "--analysis-id", "analysis-1", "--run-id", "run-1", "--part-id", "p/1"}, id_message},
      {{"get-run", "--analysis-id", "analysis-1", "--run-id", "..", "--wait"}, id_message},
      // A directory without this run's manifest is never taken over.
      {{"get-run", "--analysis-id", "analysis-1", "--run-id", "run-1", "--output-dir", "taken-dir"},
       "output already exists; choose a new path"},
      {{"run", "--analysis-id", "analysis-1", "--plan", "good.json", "--output-dir", "odd-parts"},
       "output already exists; choose a new path"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"image", "decompose"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.message;
    EXPECT_EQ(r.err, "tandrel-cli: " + c.message + "\n") << c.args[0];
  }
  // Checked once for the whole table. This works because SetUp leaves the log empty, so one
  // request from any of the cases would show.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DecomposeCommands, WaitsAndListings) {
  ChildResult list = run({"image", "decompose", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(server_.requests().back().target, "/api/v1/image-decompositions?limit=50");
  // An empty page still has its full shape, with a null cursor to say that nothing follows.
  EXPECT_EQ(json::parse(list.out), json({{"items", json::array()}, {"hasMore", false}, {"nextCursor", nullptr}}));
  // The result is ignored because only the encoded query is of interest: a blank becomes +, &
  // becomes %26 and / becomes %2F, so no value can break out of its parameter.
  run({"image", "decompose", "list", "--resource-id", "a b", "--project-id", "p&1", "--cursor", "c/1", "--limit", "5"});
  EXPECT_EQ(server_.requests().back().target,
            "/api/v1/image-decompositions?limit=5&sourceResourceId=a+b&projectId=p%261&cursor=c%2F1");

  // The first answer is already final, so the analysis is exported without any polling.
  decomposition_.plan_analyses({{"ready"}});
  analyze_to("a.json");
  ChildResult runs = run({"image", "decompose", "runs", "--analysis-id", "analysis-1", "--cursor", "x y"});
  ASSERT_EQ(runs.exit_code, 0) << runs.err;
  EXPECT_EQ(server_.requests().back().target, "/api/v1/image-decompositions/analysis-1/runs?limit=50&cursor=x+y");

  // A value that is already final is returned without another request.
  server_.clear_log();
  ChildResult ready = run({"image", "decompose", "get", "--analysis-id", "analysis-1", "--wait"});
  ASSERT_EQ(ready.exit_code, 0) << ready.err;
  // The log was cleared just before, so this one request is the get itself. The --wait option adds
  // none for an analysis that is ready.
  EXPECT_EQ(server_.count("GET", "/api/v1/image-decompositions/analysis-1"), 1u);

  // A wait that runs out names the GET that resumes it, and writes nothing.
  decomposition_.plan_analyses({{"queued"}});
  // Without --wait or --output the command prints the first state it is told and ends with 0, even
  // though the analysis is only queued. It is the second one of this test, hence analysis-2.
  ChildResult queued = run({"image", "decompose", "analyze", "--resource-id", "src-2", "--kind", "object"});
  ASSERT_EQ(queued.exit_code, 0) << queued.err;
  EXPECT_EQ(json::parse(queued.out)["id"], "analysis-2");
  server_.clear_log();
  // The analysis stays queued for good, so the wait started by --output runs into its 30 ms limit
  // after a few polls 5 ms apart.
  ChildResult late = run({"image", "decompose", "get", "--analysis-id", "analysis-2", "--output", "late.json",
                          "--poll-interval", "5ms", "--timeout", "30ms"});
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_EQ(
      late.err,
      "tandrel-cli: observation timed out; resume GET /api/v1/image-decompositions/analysis-2; do not resubmit\n");
  // The file is written only from a finished analysis. An unfinished one left here could later be
  // passed as --plan by mistake, and its name would block the next attempt.
  EXPECT_FALSE(fs::exists(work("late.json")));

  // A poll that fails carries the same advice.
  decomposition_.plan_runs({{"queued", "running", "completed"}, {Part{"p1", "completed", "a.png"}}});
  ChildResult started =
      run({"image", "decompose", "run", "--analysis-id", "analysis-1", "--plan", "a.json", "--no-attach"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(json::parse(started.out)["status"], "queued");
  // Replaces the run's planned states with two fixed answers. "running" makes the command start to
  // wait, and the failure then meets it during a poll, not on its first request.
  server_.script("GET", "/api/v1/image-decompositions/analysis-1/runs/run-1",
                 {Reply::ok(R"({"id":"run-1","status":"running"})"), Reply::fail(503, "UNAVAILABLE", "try later")});
  ChildResult broken = run({"image", "decompose", "get-run", "--analysis-id", "analysis-1", "--run-id", "run-1",
                            "--wait", "--poll-interval", "1ms"});
  EXPECT_EQ(broken.exit_code, 1);
  // The platform's own error comes last, behind the advice, so the user learns both what went
  // wrong and that the run itself goes on.
  EXPECT_EQ(broken.err,
            "tandrel-cli: resume GET /api/v1/image-decompositions/analysis-1/runs/run-1; do not resubmit: "
            "generation API failed (UNAVAILABLE): try later\n");
}

TEST_F(DecomposeCommands, PartsAreAllResolvedBeforeTheDirectoryIsMade) {
  analyze_to("a.json");
  generation_.add_cdn_file("e.gif", "GIF89a", "image/gif");
  // The first part could be downloaded; the second has a type for which there is no file
  // extension. The checks below show that this is noticed before the first part is fetched.
  decomposition_.plan_runs(
      {{"completed"}, {Part{"p1", "completed", "a.png"}, Part{"p2", "completed", "e.gif", "image/gif"}}});
  ChildResult gif = run({"image", "decompose", "run", "--analysis-id", "analysis-1", "--plan", "a.json", "--no-attach",
                         "--output-dir", "out/parts"});
  EXPECT_EQ(gif.exit_code, 1);
  // The lines about price, key and run come earlier on stderr, so only the text from the last
  // program prefix onwards is compared. If there were no such prefix, substr would throw.
  EXPECT_EQ(gif.err.substr(gif.err.rfind("tandrel-cli: ")), "tandrel-cli: unsupported result MIME for part-run-1-2\n");
  // The parent directory is not created either, so the same path can be used again after the
  // refusal.
  EXPECT_FALSE(fs::exists(work("out")));
  EXPECT_EQ(server_.count("GET", "/cdn/a.png"), 0u);

  // A run without parts still gets its directory and an empty manifest.
  decomposition_.plan_runs({{"completed"}, {}});
  // The parent `out` does not exist at this point, as checked above, so the command has to create
  // both levels.
  ChildResult empty = run({"image", "decompose", "run", "--analysis-id", "analysis-1", "--plan", "a.json",
                           "--no-attach", "--output-dir", "out/empty"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  // It is run-2 because the refused GIF download had already created run-1: the refusal concerns
  // the files, not the run.
  EXPECT_EQ(
      read_json("out/empty/manifest.json"),
      json({{"analysisId", "analysis-1"}, {"runId", "run-2"}, {"status", "completed"}, {"files", json::array()}}));
}

// Killed just after the platform took the run request, the command run again with the key it
// printed gets that run back and downloads its parts, paying once.
TEST_F(DecomposeCommands, ARunKilledAtItsRequestIsFinishedWithThePrintedKey) {
  analyze_to("a.json");
  decomposition_.plan_runs({{"completed"}, {Part{"p1", "completed", "a.png"}, Part{"p2", "completed", "b.png"}}});
  // Shared by both attempts, so that the second differs from the first in the added key and
  // nothing else. No key is given here; the program has to make one up and print it.
  const std::vector<std::string> args = {"image",           "decompose", "run",         "--analysis-id", "analysis-1",
                                         "--plan",          "a.json",    "--no-attach", "--output-dir",  "parts",
                                         "--poll-interval", "1ms"};
  ChildResult killed =
      run_killed_at_paid_request(server_, sandbox_, "POST", "/api/v1/image-decompositions/analysis-1/runs", args);
  // The key must be on stderr before the paid request is sent. Printed only after the answer, it
  // would be lost with the killed process and the run could not be claimed again.
  ASSERT_FALSE(printed_idempotency_key(killed.err).empty()) << killed.err;
  // The output directory does not stand in the way, because the first attempt died before it had
  // any parts to store.
  ChildResult finished = run(with_printed_key(args, killed.err));
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_EQ(stderr_value(finished.err, "Run ID"), "run-1");
  ASSERT_EQ(decomposition_.run_bodies().size(), 2u);  // asked twice under one key: one run
  // Equal keys are what lets the platform recognise the second request as a repeat and answer with
  // run-1.
  EXPECT_EQ(decomposition_.run_bodies()[0]["idempotencyKey"], decomposition_.run_bodies()[1]["idempotencyKey"]);
  EXPECT_EQ(read_file(work("parts/part-001.png")), png_bytes(1));
  EXPECT_EQ(read_file(work("parts/part-002.png")), png_bytes(2));
}
}  // namespace
}  // namespace tandrel::test
