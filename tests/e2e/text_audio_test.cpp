// `text generate`, `text beautify`, `image reverse-prompt` and `audio generate` run by the packaged
// binary against the fake platform: every refusal before any request, the bodies each sends, the
// identities on standard error, the text printed and saved byte for byte, quote-only runs that
// show no token, and the audio downloaded and delivered.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/hash.hpp"
#include "support/fake_accounts.hpp"
#include "support/fake_canvas.hpp"
#include "support/fake_generation.hpp"
#include "support/fake_model_functions.hpp"
#include "support/fake_server.hpp"
#include "support/key_notice.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The text contains a line break but does not end in one, so checks on standard output append "\n"
// while checks on saved files compare with it as it stands.
constexpr const char* kText = "A lantern\nin the rain";
// Compared with == against whole printed documents, so an extra field such as quoteToken fails the
// test. The platform does hand out tokens: a beautify task below carries "quote-2".
const json kPublicQuote = {{"saleCredits", 12},
                           {"currency", "credits"},
                           {"expiresAt", "2100-01-01T00:00:00Z"},
                           {"chargeMode", "prepaid"},
                           {"configRevision", "rev-1"}};

// The one file in `dir` (the default names carry a random UUID).
fs::path only_file(const fs::path& dir) {
  // A wrong count is reported without ending the test: with no file the caller gets an empty path,
  // with several the first one iterated, in no particular order. A missing directory makes the
  // iterator throw, which fails the test.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
  EXPECT_EQ(found.size(), 1u) << dir;
  return found.empty() ? fs::path() : found.front();
}

// GoogleTest builds a new fixture for each test, so the server, the sandbox and the numbering
// start afresh. That is why tests can expect task-1 and quote body 0 for their first run.
class TextAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.work_dir());
    accounts_.add_project({"proj-1", "Game"});
    accounts_.issue_tokens();
    // The session stores the tokens read from accounts_, so issue_tokens comes first. The user id
    // "user-1" is also hashed into the path that receipt_text builds and must stay the same in
    // both places.
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), 4102444800000);
    json caps = canvas_.default_capabilities();
    // Both lists are overwritten rather than extended. The two function names are what lets
    // beautify and reverse-prompt target the canvas; a later test leaves them out and gets both
    // commands refused.
    caps["generationOperations"] = {"image.generate", "text.generate", "audio.generate"};
    caps["modelFunctions"] = {"prompt_beautify", "image_prompt_reverse"};
    canvas_.set_capabilities(caps);
    generation_.publish("text.generate", {"acme_text_1"});
    generation_.publish("audio.generate", {"mureka", "elevenlabs_sound_effects"});
    // The third argument sets the function id separately from the operation: the speech quote
    // still has operation "audio.generate" but functionId "audio.speech.generate".
    generation_.publish("audio.generate", {"volces_seed_audio_1_0"}, "audio.speech.generate");
    generation_.add_resource({{"id", "src-1"}, {"type", "image"}, {"status", "available"}, {"cdnUrl", "https://x/s"}});
    generation_.add_cdn_file("voice.mp3", "ID3-voice", "audio/mpeg");
    text_plan();
  }
  // Generation tasks and the text functions' tasks finish with `result`.
  void text_plan(json result = {{"text", kText}}) {
    // The task is seen as running first and finished afterwards, so a command that does not keep
    // polling gets no text. The same plan is set twice because text generate creates generation
    // tasks while beautify and reverse-prompt create tool runs.
    generation_.plan_tasks({{"running", "Succeeded"}, {}, {{"status", "charged"}}, result});
    generation_.plan_tool_runs({{"running", "Succeeded"}, {}, {{"status", "charged"}}, result});
  }
  // One run with quick polling.
  ChildResult cli(std::vector<std::string> args) const {
    args.insert(args.end(), {"--poll-interval", "5ms"});
    return sandbox_.run(args);
  }
  std::string receipt_text(const std::string& op) const {
    // Receipts are kept per server and per user under hashed names, then per canvas operation, so
    // op must be the operation id sent in the task body.
    return read_file(sandbox_.config_dir() / "deliveries" / sha256_hex(server_.api_url()) / sha256_hex("user-1") /
                     (op + ".json"));
  }

  // Members are built in this order: the fakes take server_ by reference, functions_ also takes
  // generation_, and the sandbox needs the server's address, so server_ has to come first and is
  // destroyed last.
  FakeServer server_;
  FakeAccounts accounts_{server_};
  FakeCanvas canvas_{server_, "proj-1"};
  FakeGeneration generation_{server_};
  FakeModelFunctions functions_{server_, generation_};
  CliSandbox sandbox_{server_.api_url()};
};

TEST_F(TextAudio, LocalRefusalsComeBeforeAnyRequest) {
  std::ofstream(sandbox_.work_dir() / "taken.txt") << "keep";
  std::ofstream(sandbox_.work_dir() / "taken.mp3") << "keep";
  std::vector<std::string> five_references;
  // Five pairs make ten arguments, one reference over the limit of four. The resource "r" is not
  // registered, so the count has to be checked before a lookup.
  for (int i = 0; i < 5; ++i) five_references.insert(five_references.end(), {"--reference-resource", "r"});
  std::vector<std::string> too_many = {"text", "generate", "--model", "m", "--prompt", "p"};
  too_many.insert(too_many.end(), five_references.begin(), five_references.end());
  std::string long_input;
  // One character over the limit, at three bytes each: 12001 characters, 36003 bytes. The beautify
  // test accepts 12000 of the same character, so the pair fixes the limit to characters, not
  // bytes.
  for (int i = 0; i < 12001; ++i) long_input += "\xe2\x9c\x93";
  const std::string exists = "output already exists; choose a new path or use --overwrite";
  // message leaves out the "tandrel-cli: " prefix and the line end, which the loop adds. Commands
  // word the same refusal differently: text generate names the existing file, audio generate does
  // not, and the text functions use the longer sentence in exists.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"text", "generate", "--model", " \t", "--prompt", "p"}, "--model and --prompt are required"},
      {{"text", "generate", "--model", "m", "--prompt", "  "}, "--model and --prompt are required"},
      {{"text", "generate", "--model", "m", "--prompt", "p", "--output", "taken.txt"},
       "output already exists: taken.txt"},
      {too_many, "model accepts at most 4 reference images"},
      {{"text", "generate", "--model", "m", "--prompt", "p", "--reference-file", "missing.png"},
       "stat image file: missing.png: No such file or directory (os error 2)"},
      {{"text", "beautify", "--input", " \n ", "--generation-type", "image"},
       "--input must contain 1 to 12000 characters"},
      {{"text", "beautify", "--input", long_input, "--generation-type", "image"},
       "--input must contain 1 to 12000 characters"},
      {{"text", "beautify", "--input", "d", "--generation-type", "music", "--idempotency-key", " "},
       "--idempotency-key cannot be empty"},
      {{"text", "beautify", "--input", "d", "--generation-type", "music", "--output", "taken.txt"}, exists},
      {{"image", "reverse-prompt", "--resource-id", " "}, "--resource-id cannot be empty"},
      {{"image", "reverse-prompt", "--resource-id", "src-1", "--project-id", " "}, "--project-id cannot be empty"},
      {{"image", "reverse-prompt", "--resource-id", "src-1", "--idempotency-key", ""},
       "--idempotency-key cannot be empty"},
      {{"image", "reverse-prompt", "--resource-id", "src-1", "--output", "taken.txt"}, exists},
      {{"audio", "generate", "--model", "volces_seed_audio_1_0", "--prompt", "   "},
       "SeedAudio speech text must contain 1..2000 characters"},
      {{"audio", "generate", "--model", "Volces_Seed_Audio_1_0", "--prompt", "hi", "--sample-rate", "22050"},
       "SeedAudio --sample-rate must be 8000, 16000, 24000, 32000, 44100, or 48000"},
      {{"audio", "generate", "--model", "mureka", "--prompt", "p", "--mode", "remix"},
       "Mureka remix requires a reference audio input and is not supported by this CLI command"},
      {{"audio", "generate", "--model", "Tune_X", "--prompt", "p"},
       "unsupported audio model \"tune_x\"; use audio models to inspect live availability"},
      {{"audio", "generate", "--model", "mureka", "--prompt", "p", "--output", "taken.mp3"}, "output already exists"},
  };
  for (const Case& c : cases) {
    ChildResult r = sandbox_.run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    // The whole of standard error is compared, so a refused run must not have printed an
    // idempotency key notice or other lines before the message.
    EXPECT_EQ(r.err, "tandrel-cli: " + c.message + "\n");
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(read_file(sandbox_.work_dir() / "taken.txt"), "keep");
}

TEST_F(TextAudio, TextGenerateCountsTheTrimmedPromptAndPrintsTheText) {
  // Nine characters in fourteen bytes, with white space around them.
  ChildResult r = cli({"text", "generate", "--model", " acme_text_1 ", "--prompt",
                       "  \xc3\x84pfel \xe2\x9c\x93 \xe9\x9b\xa8\n ", "--no-attach", "--wait"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kText) + "\n");

  ASSERT_EQ(generation_.quote_bodies().size(), 1u);
  // The count is taken after trimming and in code points: "Äpfel" is 5, the two inner spaces 2,
  // the check mark 1 and the last character 1, giving 9. Comparing the whole body also shows that
  // the model id lost its spaces and that an empty reference list is sent.
  EXPECT_EQ(generation_.quote_bodies()[0], (json{{"schemaVersion", "fenhollow.generation_request.v1"},
                                                 {"modelId", "acme_text_1"},
                                                 {"operation", "text.generate"},
                                                 {"composition", {{"kind", "plain"}}},
                                                 {"modelInputs", json::object()},
                                                 {"characterCount", 9},
                                                 {"mediaReferenceCount", 0},
                                                 {"mediaReferences", json::array()},
                                                 {"functionId", "text.generate"},
                                                 {"bindingId", "acme_text_1-binding"}}));
  const json task_body = generation_.task_bodies().at(0);
  EXPECT_EQ(task_body["userPrompt"], "\xc3\x84pfel \xe2\x9c\x93 \xe9\x9b\xa8");
  // The run generates the key itself, so it is read back from the request. Exact equality then
  // proves that the user was shown the same key the platform got, ahead of the task line.
  const std::string key = task_body["idempotencyKey"].get<std::string>();
  EXPECT_EQ(r.err, key_notice(key) + "Task: task-1\n");
}

TEST_F(TextAudio, TextFilesHoldTheTextExactlyAndImplyAWait) {
  // No --wait is given; --output alone makes the run poll until the text is there. The notes
  // directory is not created by the test, so the command has to make it.
  ChildResult saved = cli(
      {"text", "generate", "--model", "acme_text_1", "--prompt", "p", "--no-attach", "--output", "notes/lantern.txt"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(read_file(sandbox_.work_dir() / "notes" / "lantern.txt"), kText);
  EXPECT_EQ(saved.out, std::string(kText) + "\n");
  EXPECT_TRUE(saved.err.ends_with("Task: task-1\nSaved to: notes/lantern.txt\n")) << saved.err;

  // --download alone picks a new name under output/ and waits too; the document shows no token.
  ChildResult doc =
      cli({"text", "generate", "--model", "acme_text_1", "--prompt", "p", "--no-attach", "--download", "--json"});
  ASSERT_EQ(doc.exit_code, 0) << doc.err;
  const fs::path file = only_file(sandbox_.work_dir() / "output");
  EXPECT_EQ(read_file(file), kText);
  const json printed = json::parse(doc.out);
  const std::string name = file.filename().string();
  // Five characters of "text-", 36 of the UUID and four of ".txt" make 45.
  EXPECT_TRUE(name.starts_with("text-") && name.ends_with(".txt") && name.size() == 5 + 36 + 4) << name;
  EXPECT_EQ(printed["path"], "output/" + name);
  EXPECT_EQ(printed["text"], kText);
  EXPECT_EQ(printed["taskId"], "task-2");
  EXPECT_EQ(printed["task"]["status"], "Succeeded");
  EXPECT_EQ(printed["quote"], kPublicQuote);
  // printed is const, so the key must exist to be read: with --no-attach the document carries
  // canvas as an explicit null instead of leaving it out.
  EXPECT_EQ(printed["canvas"], nullptr);

  // Without a file or --wait nothing is waited for.
  ChildResult created = cli({"text", "generate", "--model", "acme_text_1", "--prompt", "p", "--no-attach"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.out, "Text generation task created: task-3\n");
  EXPECT_EQ(generation_.polls("task-3"), 0u);

  // A finished task without a text is an error that names where to look.
  text_plan(nullptr);
  // The task still finishes, but with the null result planned above. It is task-4 because the
  // three runs before it created one task each.
  ChildResult empty = cli({"text", "generate", "--model", "acme_text_1", "--prompt", "p", "--no-attach", "--wait"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_TRUE(
      empty.err.ends_with("Task: task-4\ntandrel-cli: completed text task task-4 contains no text result; inspect "
                          "tasks get\n"))
      << empty.err;
}

TEST_F(TextAudio, TextGenerateIntoTheCanvasCarriesItsReferencesAndWaitsForTheAttachment) {
  generation_.add_resource({{"id", "ref-1"},
                            {"type", "image"},
                            {"status", "available"},
                            {"cdnUrl", "https://cdn/ref-1.png"},
                            {"width", 64},
                            {"height", 32}});
  ChildResult r = cli({"text", "generate", "--model", "acme_text_1", "--prompt", "describe", "--reference-resource",
                       "ref-1", "--project-id", "proj-1", "--wait", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json quote = generation_.quote_bodies().at(0);
  EXPECT_EQ(quote["mediaReferenceCount"], 1);
  EXPECT_EQ(quote["mediaReferences"],
            json::parse(R"([{"kind":"image","resourceId":"ref-1","url":"https://cdn/ref-1.png"}])"));
  const json task = generation_.task_bodies().at(0);
  const std::string op = task["canvasDelivery"]["operationId"].get<std::string>();
  // One generated id ties the pieces together: the canvas operation id, the same id behind "cli-"
  // as the task's idempotency key, and the receipt's file name.
  EXPECT_EQ(task["idempotencyKey"], "cli-" + op);
  EXPECT_EQ(task["projectId"], "proj-1");
  const json printed = json::parse(r.out);
  EXPECT_EQ(printed["text"], kText);
  EXPECT_EQ(printed["canvas"]["delivery"]["status"], "delivered");
  EXPECT_EQ(json::parse(receipt_text(op))["taskId"], "task-1");
  EXPECT_NE(r.err.find("Canvas " + op + " in project proj-1: \"delivered\""), std::string::npos) << r.err;
}

TEST_F(TextAudio, BeautifyQuotesWithItsProjectAndSubmitsOnce) {
  // Quote-only prints the public quote and creates nothing.
  ChildResult quote = cli({"text", "beautify", "--input", " a fox ", "--generation-type", "image", "--quote-only"});
  ASSERT_EQ(quote.exit_code, 0) << quote.err;
  EXPECT_EQ(json::parse(quote.out), kPublicQuote);
  // Standard error stays empty: nothing is submitted, so there is no key to show.
  EXPECT_EQ(quote.err, "");
  EXPECT_EQ(generation_.quote_bodies().at(0), (json{{"input", "a fox"}, {"generationType", "image"}}));
  EXPECT_TRUE(generation_.tool_runs().empty());

  // 12000 characters of three bytes each are accepted, and the project is sent even without a
  // canvas delivery.
  std::string input;
  for (int i = 0; i < 12000; ++i) input += "\xe2\x9c\x93";
  // The added two spaces and line break would bring the input to 12003 characters, over the limit,
  // so acceptance shows that trimming comes before the count.
  ChildResult r =
      cli({"text", "beautify", "--input", "  " + input + "\n", "--generation-type", "sound_effect", "--project-id",
           "proj-1", "--no-attach", "--idempotency-key", "my-key", "--output", "prompt.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kText) + "\n");
  EXPECT_EQ(r.err, key_notice("my-key") + "Prompt conversion task ID: tool-task-1\nSaved to: prompt.txt\n");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "prompt.txt"), kText);
  EXPECT_EQ(server_.count("POST", "/api/v1/model-functions/prompt_beautify/quotes"), 2u);
  EXPECT_EQ(generation_.quote_bodies().at(1),
            (json{{"input", input}, {"generationType", "sound_effect"}, {"projectId", "proj-1"}}));
  const auto runs = generation_.tool_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, FakeModelFunctions::kBeautifyTasks);
  // The task repeats the quoted fields and adds the token and the key. The token is "quote-2"
  // because the quote-only run received the first one, so submitting with the earlier token would
  // fail here. There is no canvasDelivery because of --no-attach.
  EXPECT_EQ(runs[0].second, (json{{"input", input},
                                  {"generationType", "sound_effect"},
                                  {"projectId", "proj-1"},
                                  {"quoteToken", "quote-2"},
                                  {"idempotencyKey", "my-key"}}));

  // With a canvas target the task carries the keyed canvas operation, recorded with its task.
  ChildResult canvas = cli({"text", "beautify", "--input", "d", "--generation-type", "music", "--project-id", "proj-1",
                            "--idempotency-key", "k-2", "--json"});
  ASSERT_EQ(canvas.exit_code, 0) << canvas.err;
  // With a key from the user, the operation id is derived from it: "delivery-" plus the first 48
  // of the 64 hex digits of its SHA-256. Repeating the command with "k-2" therefore names the same
  // delivery and the same receipt file.
  const std::string op = "delivery-" + sha256_hex("k-2").substr(0, 48);
  EXPECT_EQ(generation_.tool_runs().at(1).second["canvasDelivery"], (json{{"operationId", op}}));
  EXPECT_EQ(json::parse(receipt_text(op))["taskId"], "tool-task-2");
  const json printed = json::parse(canvas.out);
  EXPECT_EQ(printed["text"], nullptr);
  EXPECT_EQ(printed["path"], nullptr);
  EXPECT_EQ(printed["idempotencyKey"], "k-2");
  EXPECT_EQ(printed["taskId"], "tool-task-2");
  EXPECT_EQ(generation_.polls("tool-task-2"), 0u);
}

TEST_F(TextAudio, ReversePromptNeedsItsFunctionSwitchedOnAndSavesThePrompt) {
  // enabled without configured is not enough; the command needs both and stops before it asks for
  // a quote.
  functions_.set_reverse_config({{"enabled", true}});
  ChildResult off = cli({"image", "reverse-prompt", "--resource-id", "src-1", "--no-attach"});
  EXPECT_EQ(off.err, "tandrel-cli: image prompt reverse is disabled or unconfigured\n");
  EXPECT_EQ(server_.count("POST", "/api/v1/image-prompt-reverse/quotes"), 0u);

  functions_.set_reverse_config({{"enabled", true}, {"configured", true}});
  ChildResult saved = cli({"image", "reverse-prompt", "--resource-id", " src-1 ", "--no-attach", "--download"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  const fs::path file = only_file(sandbox_.work_dir() / "output");
  EXPECT_TRUE(file.filename().string().starts_with("reverse-prompt-")) << file;
  EXPECT_EQ(read_file(file), kText);
  EXPECT_EQ(saved.out, std::string(kText) + "\n");
  EXPECT_TRUE(saved.err.ends_with("Image prompt reverse task ID: tool-task-1\nSaved to: output/" +
                                  file.filename().string() + "\n"))
      << saved.err;
  EXPECT_EQ(server_.count("POST", "/api/v1/image-prompt-reverse/quotes"), 1u);
  EXPECT_EQ(generation_.quote_bodies().at(0), (json{{"sourceResourceId", "src-1"}}));
  EXPECT_EQ(generation_.tool_runs().at(0).first, FakeModelFunctions::kReverseTasks);

  // Without waiting the run names the created task; the document has no text and no path.
  ChildResult created = cli({"image", "reverse-prompt", "--resource-id", "src-1", "--no-attach"});
  EXPECT_EQ(created.out, "Image prompt reverse task created: tool-task-2\n");
  ChildResult doc = cli({"image", "reverse-prompt", "--resource-id", "src-1", "--no-attach", "--json"});
  const json printed = json::parse(doc.out);
  EXPECT_EQ(printed["text"], nullptr);
  EXPECT_EQ(printed["path"], nullptr);
  EXPECT_EQ(printed["canvas"], nullptr);
  EXPECT_TRUE(printed["idempotencyKey"].get<std::string>().starts_with("cli-"));
}

TEST_F(TextAudio, TextFunctionsNeedTheCanvasToTakeThemBeforeAnyQuote) {
  // Starting again from the defaults drops the lists set in SetUp, and modelFunctions then names a
  // function that neither command uses.
  json caps = canvas_.default_capabilities();
  caps["modelFunctions"] = {"image_strong_cutout"};
  canvas_.set_capabilities(caps);
  ChildResult beautify =
      cli({"text", "beautify", "--input", "d", "--generation-type", "image", "--project-id", "proj-1"});
  EXPECT_EQ(beautify.err, "tandrel-cli: API does not support prompt_beautify canvas delivery; no task was created\n");
  ChildResult reverse = cli({"image", "reverse-prompt", "--resource-id", "src-1", "--project-id", "proj-1"});
  EXPECT_EQ(reverse.err,
            "tandrel-cli: API does not support image_prompt_reverse canvas delivery; no task was created\n");
  EXPECT_TRUE(generation_.quote_bodies().empty());
  // The function's config is not read either: with a canvas target, the capability check comes
  // before the switch exercised in the test above.
  EXPECT_EQ(server_.count("GET", "/api/v1/image-prompt-reverse/config"), 0u);
}

TEST_F(TextAudio, SpeechIsQuotedByCharactersWaitedForAndDownloaded) {
  // This replaces the text plan from SetUp with one that delivers a file. The final status is
  // "completed" here and "Succeeded" elsewhere; the command accepts both as finished.
  generation_.plan_tasks({{"running", "completed"}, {"voice.mp3"}});
  ChildResult r =
      cli({"audio", "generate", "--model", " Volces_Seed_Audio_1_0 ", "--prompt", " \xe4\xbd\xa0\xe5\xa5\xbd world ",
           "--speech-rate", "2", "--no-attach", "--wait", "--download"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json quote = generation_.quote_bodies().at(0);
  EXPECT_EQ(quote["modelId"], "volces_seed_audio_1_0");
  EXPECT_EQ(quote["operation"], "audio.generate");
  // Two Chinese characters, a space and five letters make 8; in bytes it would be 12, and the
  // outer spaces are not counted.
  EXPECT_EQ(quote["characterCount"], 8);
  EXPECT_EQ(quote["functionId"], "audio.speech.generate");
  EXPECT_EQ(quote["bindingId"], "volces_seed_audio_1_0-binding");
  // The typed --speech-rate 2 becomes audioSpeechRate 100. The other fields come from the
  // command's defaults and are sent explicitly even though no flag was given for them.
  EXPECT_EQ(quote["modelInputs"], (json{{"count", 1},
                                        {"audioFormat", "mp3"},
                                        {"audioSampleRate", 24000},
                                        {"audioSpeechRate", 100},
                                        {"audioPitchRate", 0},
                                        {"audioLoudnessRate", 0}}));
  EXPECT_FALSE(quote.contains("mediaReferences"));
  const fs::path file = only_file(sandbox_.work_dir() / "output");
  EXPECT_TRUE(file.filename().string().starts_with("audio-") && file.extension() == ".mp3") << file;
  EXPECT_EQ(read_file(file), "ID3-voice");
  EXPECT_EQ(r.out, "Audio generation succeeded. Task: task-1\nSaved to: output/" + file.filename().string() + "\n");

  // Music is quoted without a character count; quote-only shows no token and creates nothing.
  ChildResult quote_only = cli({"audio", "generate", "--model", "mureka", "--prompt", "rain", "--quote-only"});
  ASSERT_EQ(quote_only.exit_code, 0) << quote_only.err;
  EXPECT_EQ(json::parse(quote_only.out), kPublicQuote);
  EXPECT_FALSE(generation_.quote_bodies().at(1).contains("characterCount"));
  EXPECT_EQ(generation_.task_bodies().size(), 1u);
}

TEST_F(TextAudio, AudioIntoTheCanvasReportsItsDelivery) {
  generation_.plan_tasks({{"Succeeded"}, {"voice.mp3"}});
  // A canvas target alone does not make the run wait: it reports the created task and leaves
  // without a poll.
  ChildResult plain = cli(
      {"audio", "generate", "--model", "elevenlabs_sound_effects", "--prompt", "thunder", "--project-id", "proj-1"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "Audio generation task created: task-1\n");
  EXPECT_EQ(generation_.polls("task-1"), 0u);

  // --output does make it wait, both for the file and for the delivery status reported in the
  // document.
  ChildResult doc = cli({"audio", "generate", "--model", "elevenlabs_sound_effects", "--prompt", "thunder",
                         "--project-id", "proj-1", "--output", "fx/thunder.mp3", "--json"});
  ASSERT_EQ(doc.exit_code, 0) << doc.err;
  const json printed = json::parse(doc.out);
  EXPECT_EQ(printed["path"], "fx/thunder.mp3");
  EXPECT_EQ(printed["quote"], kPublicQuote);
  EXPECT_EQ(printed["canvas"]["delivery"]["status"], "delivered");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "fx" / "thunder.mp3"), "ID3-voice");
  const json task = generation_.task_bodies().at(1);
  // Without sound options the inputs are an empty object, not a list of defaults like the one
  // speech sends.
  EXPECT_EQ(task["modelInputs"], json::object());
  EXPECT_EQ(task["canvasDelivery"]["operationId"], printed["canvas"]["operationId"]);
}

}  // namespace
}  // namespace tandrel::test
