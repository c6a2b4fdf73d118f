// `image relight` run by the packaged binary against the fake platform: the lighting member of each
// source in the quote and task bodies, the relighting configuration's gates before the quote, the
// stderr identities around the one task request, and every local refusal before any request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "image_tools_fixture.hpp"
#include "support/key_notice.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

using ImageRelight = ImageToolsFixture;

// Drives relighting through child processes and judges it from outside: printed text, saved files
// and the bodies the fakes recorded. The fixture prepends `image` to the arguments and clears the
// request log at the end of its setup, so counts and positions cover only the test's own runs.
// GoogleTest builds a fresh fixture for each test, so task IDs restart at task-1. A full run goes
// from configuration to quote to task, and the tests stop it at different points along that path.
const std::string kParameters =
    R"({"azimuth": 180, "elevation": -90, "intensity": 32, "color": "#abCDef", "softness": 1, "fill": 0, "rim": true})";

TEST_F(ImageRelight, PresetRunChecksTheConfigThenSubmitsOnceIntoTheCanvas) {
  ChildResult r = run({"relight", "--resource-id", " src-1 ", "--preset", "studio-soft", "--project-id", "proj-1",
                       "--output", "lit.png", "--json", "--poll-interval", "5ms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // position() yields the log length for a request that was never made, so an absent left side
  // fails the comparison. The two checks together prove that the capabilities and config requests
  // happened; the body count below proves the quote.
  EXPECT_LT(position("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities"),
            position("GET", "/api/v1/image-relighting/config"));
  EXPECT_LT(position("GET", "/api/v1/image-relighting/config"), position("POST", "/api/v1/generation/quotes"));

  // The outer braces hold one object rather than key and value pairs, so the JSON library builds a
  // one-element array, the shape both bodies carry.
  const json references = {{{"resourceId", "src-1"}, {"kind", "image"}}};
  ASSERT_EQ(generation_.quote_bodies().size(), 1u);
  EXPECT_EQ(generation_.quote_bodies()[0], (json{{"schemaVersion", "fenhollow.generation_request.v1"},
                                                 {"functionId", "image_relight"},
                                                 {"operation", "image.generate"},
                                                 {"composition", {{"kind", "plain"}}},
                                                 {"modelInputs", json::object()},
                                                 {"relighting", {{"presetId", "studio-soft"}}},
                                                 {"mediaReferenceCount", 1},
                                                 {"mediaReferences", references}}));
  // The task repeats the quoted choices but moves the references under context, drops the count
  // and adds the quote token. Whole-object equality also fails on an extra member.
  ASSERT_EQ(generation_.task_bodies().size(), 1u);
  const json task = generation_.task_bodies()[0];
  // The run generates the key, so it is read back from the task. The delivery ID must then be
  // `delivery-` plus the first 48 hex digits of the key's SHA-256, which ties the canvas operation
  // to the key.
  const std::string key = task.value("idempotencyKey", "");
  const std::string op = keyed_operation(key);
  EXPECT_EQ(task, (json{{"schemaVersion", "fenhollow.generation_request.v1"},
                        {"functionId", "image_relight"},
                        {"operation", "image.generate"},
                        {"composition", {{"kind", "plain"}}},
                        {"modelInputs", json::object()},
                        {"relighting", {{"presetId", "studio-soft"}}},
                        {"context", {{"mediaReferences", references}}},
                        {"quoteToken", "quote-1"},
                        {"idempotencyKey", key},
                        {"projectId", "proj-1"},
                        {"canvasDelivery", {{"operationId", op}}}}));
  EXPECT_EQ(r.err, recovery_lines(op) + key_notice(key) + "Relighting task ID: task-1\nCanvas " + op +
                       " in project proj-1: \"delivered\"; recover with canvas operation get --operation-id " + op +
                       "\n");
  json printed = json::parse(r.out);
  EXPECT_EQ(printed["taskId"], "task-1");
  EXPECT_EQ(printed["path"], "lit.png");
  EXPECT_EQ(printed["idempotencyKey"], key);
  EXPECT_EQ(printed["canvas"]["delivery"]["status"], "delivered");
  EXPECT_EQ(read_file(sandbox_.work_dir() / "lit.png"), png_);
  EXPECT_EQ(json::parse(read_file(receipt(op)))["taskId"], "task-1");
}

TEST_F(ImageRelight, EachLightingSourceBecomesItsMember) {
  write_file(sandbox_.work_dir() / "light.json", kParameters);
  // Exactly the longest description accepted. The case below adds two spaces and a newline, 12003
  // bytes in all, and still passes because surrounding whitespace is removed and not counted.
  const std::string description = std::string(12000, 'd');
  struct Case {
    std::vector<std::string> source;
    json lighting;
    json references;
  };
  // The reference image appears twice, as the lighting member and as a second media reference, so
  // that case counts 2 references and the others 1. The colour keeps its letter case. Numbers
  // compare by value in this JSON library, so 180 in the file matches 180.0 here.
  const std::vector<Case> cases = {
      {{"--description", "  " + description + "\n"}, {{"description", description}}, {"src-1"}},
      {{"--reference-resource", "ref 2"}, {{"referenceResourceId", "ref 2"}}, {"src-1", "ref 2"}},
      {{"--parameters", "light.json"},
       {{"parameters",
         {{"azimuth", 180.0},
          {"elevation", -90.0},
          {"intensity", 32.0},
          {"color", "#abCDef"},
          {"softness", 1.0},
          {"fill", 0.0},
          {"rim", true}}}},
       {"src-1"}},
  };
  // The runs share one fake platform, so the index picks out each run's records: i = 1 uses key-1,
  // gets task-2 and reads the second quote and task bodies.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<std::string> args = {"relight",     "--resource-id",     "src-1",
                                     "--no-attach", "--idempotency-key", "key-" + std::to_string(i)};
    args.insert(args.end(), c.source.begin(), c.source.end());
    ChildResult r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string id = "task-" + std::to_string(i + 1);
    EXPECT_EQ(r.out, "Relighting task: " + id + "\n");
    EXPECT_EQ(r.err, key_notice("key-" + std::to_string(i)) + "Relighting task ID: " + id + "\n");
    json references = json::array();
    for (const auto& ref : c.references) references.push_back({{"resourceId", ref}, {"kind", "image"}});
    const json quote = generation_.quote_bodies().at(i);
    EXPECT_EQ(quote["relighting"], c.lighting);
    EXPECT_EQ(quote["mediaReferences"], references);
    EXPECT_EQ(quote["mediaReferenceCount"], references.size());
    const json task = generation_.task_bodies().at(i);
    EXPECT_EQ(task["context"]["mediaReferences"], references);
    EXPECT_FALSE(task.contains("mediaReferences") || task.contains("projectId") || task.contains("canvasDelivery"));
  }
  // Without canvas delivery or an output file, the command ends once the task is accepted and does
  // not poll it.
  EXPECT_EQ(generation_.polls("task-1"), 0u);
}

TEST_F(ImageRelight, TheConfigurationGatesComeBeforeTheQuote) {
  struct Case {
    json config;
    std::vector<std::string> source;
    std::string message;
  };
  // The first three are near misses: `enabled` must be the boolean true, not the string; preset
  // IDs match by exact case; and presets must be an array, whereas the third case's braces build
  // the bare object {"id": "studio-soft"}. The last shows that reference lighting has a switch of
  // its own besides `enabled`.
  const std::vector<Case> cases = {
      {{{"enabled", "true"}, {"presets", {{{"id", "studio-soft"}}}}},
       {"--preset", "studio-soft"},
       "relighting is disabled"},
      {{{"enabled", true}, {"presets", {{{"id", "Studio-Soft"}}}}},
       {"--preset", "studio-soft"},
       "preset is not published; use image relight-config"},
      {{{"enabled", true}, {"presets", {{"id", "studio-soft"}}}},
       {"--preset", "studio-soft"},
       "preset is not published; use image relight-config"},
      {{{"enabled", true}, {"referenceEnabled", false}},
       {"--reference-resource", "ref-2"},
       "reference-image lighting is disabled"},
  };
  for (const Case& c : cases) {
    tools_.set_relighting_config(c.config);
    std::vector<std::string> args = {"relight", "--resource-id", "src-1", "--no-attach"};
    args.insert(args.end(), c.source.begin(), c.source.end());
    ChildResult r = run(args);
    EXPECT_EQ(r.err, "tandrel-cli: " + c.message + "\n");
  }
  // Recorded bodies accumulate, so one check after the loop catches a quote sent by any of the
  // four runs.
  EXPECT_TRUE(generation_.quote_bodies().empty());
}

TEST_F(ImageRelight, QuoteOnlyResolvesNoCanvasAndPrintsThePublicQuote) {
  ChildResult r = run({"relight", "--resource-id", "src-1", "--preset", "studio-soft", "--quote-only"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json printed = json::parse(r.out);
  EXPECT_EQ(printed["saleCredits"], 12);
  EXPECT_FALSE(printed.contains("quoteToken"));
  // Nothing is submitted, so there is no key notice and there are no recovery lines to print.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities"), 0u);
  EXPECT_TRUE(generation_.task_bodies().empty());
  EXPECT_FALSE(fs::exists(sandbox_.config_dir() / "deliveries"));
}

TEST_F(ImageRelight, LocalRefusalsComeBeforeAnyRequest) {
  // Trailing spaces are legal JSON whitespace, so the padding changes only the size: 16384 bytes
  // is exactly 16 KiB and 16385 is one over.
  write_file(sandbox_.work_dir() / "full.json", kParameters + std::string(16384 - kParameters.size(), ' '));
  write_file(sandbox_.work_dir() / "over.json", kParameters + std::string(16385 - kParameters.size(), ' '));
  // This text is 18 characters long, so the expected error, which names the first absent field,
  // points at the closing brace in column 18.
  write_file(sandbox_.work_dir() / "wide.json", R"({"azimuth": 180.5})");
  write_file(sandbox_.work_dir() / "taken.png", "x");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Blank arguments are refused before the resource ID is looked at.
      {{"--resource-id", " ", "--preset", "p", "--project-id", "  "}, "relighting arguments cannot be blank"},
      {{"--resource-id", "src-1", "--description", "\t"}, "relighting arguments cannot be blank"},
      {{"--resource-id", "src-1", "--preset", "p", "--idempotency-key", " "}, "relighting arguments cannot be blank"},
      {{"--resource-id", " ", "--preset", "p"}, "--resource-id cannot be blank"},
      {{"--resource-id", "src-1", "--description", std::string(12001, 'x')}, "description exceeds 12000 UTF-8 bytes"},
      {{"--resource-id", "src-1", "--parameters", "over.json"}, "parameters file exceeds 16 KiB"},
      {{"--resource-id", "src-1", "--parameters", "wide.json"}, "missing field `elevation` at line 1 column 18"},
      {{"--resource-id", "src-1", "--preset", "p", "--output", "taken.png"}, "output already exists"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"relight"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.err, "tandrel-cli: " + c.message + "\n");
  }
  // This has to stay ahead of the run below, which does contact the platform and would fill the
  // log.
  EXPECT_TRUE(server_.requests().empty());

  // A file of exactly 16 KiB is read.
  ChildResult full = run({"relight", "--resource-id", "src-1", "--parameters", "full.json", "--quote-only"});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(generation_.quote_bodies().at(0)["relighting"]["parameters"]["color"], "#abCDef");
}

}  // namespace
}  // namespace tandrel::test
