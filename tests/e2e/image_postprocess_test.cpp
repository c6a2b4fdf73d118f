// `image upscale`, `image outpaint`, `image repaint` and `image layer-decompose` run by the packaged
// binary against the fake platform: what each refuses before anything is paid, the bodies it
// quotes and submits once, and the files it leaves (layers with their manifest, a repaint result,
// or none when a finished result does not fit the requested name).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "common/hash.hpp"
#include "image_tools_fixture.hpp"
#include "support/key_notice.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// These constants serve both to register the fake routes and to count or filter what was posted to
// them, so the two uses cannot drift apart.
constexpr const char* kUpscalePath = "/api/v1/tools/image.upscale_topaz/run";
constexpr const char* kOutpaintPath = "/api/v1/image/outpaint";
constexpr const char* kRepaintPath = "/api/v1/image/repaint";

// A PNG of `width` x `height` (one opaque colour).
std::string png_of(std::uint32_t width, std::uint32_t height) {
  auto png = local::encode_png(local::RgbaImage(width, height, std::vector<uint8_t>(4u * width * height, 90))).value();
  return std::string(png.begin(), png.end());
}

// Prepares the fake platform for all tests here: the canvas capabilities, then the quote and task
// routes for outpaint and repaint. Tests then plan results, run the binary and compare the
// recorded bodies and files.
class ImagePostprocess : public ImageToolsFixture {
 protected:
  void SetUp() override {
    ImageToolsFixture::SetUp();
    json caps = canvas_.default_capabilities();
    // Repaint is not in this list. Its expected body further down accordingly carries a
    // `projectId` but no `canvasDelivery`, unlike upscale and outpaint.
    caps["imageTools"] = {"image.upscale_topaz", "image.outpaint"};
    canvas_.set_capabilities(caps);
    generation_.serve_quote_route("/api/v1/image/outpaint/quotes");
    generation_.serve_tool_task_route(kOutpaintPath, true);
    generation_.serve_quote_route("/api/v1/image/repaint/quotes");
    generation_.serve_tool_task_route(kRepaintPath, false);
    // Drops whatever set-up left in the request log, so checks such as "no requests at all" see
    // only what the command under test sent.
    server_.clear_log();
  }
  fs::path work(const std::string& name) const { return sandbox_.work_dir() / name; }
  // Wraps one price variant in the owner record that the upscale command looks up. A test calls it
  // again to change the price list between runs.
  void price_upscale(json variant) {
    json owners = json::array({{{"kind", "model"},
                                {"modelId", "topazlabs_enhance"},
                                {"endpointKey", "default"},
                                {"variants", json::array({std::move(variant)})}}});
    server_.reply("GET", "/api/v1/call-pricing", Reply::ok(json{{"owners", owners}}.dump()));
  }
  // Keeps the order of submission and selects by path, so a size of 1 proves that a tool was
  // submitted exactly once, whatever other tools ran.
  std::vector<json> bodies_at(const std::string& path) const {
    std::vector<json> bodies;
    for (const auto& [where, body] : generation_.tool_runs()) {
      if (where == path) bodies.push_back(body);
    }
    return bodies;
  }
};

TEST_F(ImagePostprocess, UpscaleIsSubmittedOnlyForAPricedLongSide) {
  // A variant that exists but is disabled must count as not offered, even though its charge mode
  // is "free".
  price_upscale({{"key", "upscale"}, {"enabled", false}, {"chargeMode", "free"}});
  ChildResult disabled = run({"upscale", "--resource-id", "src-1", "--long-side", "4096", "--no-attach"});
  EXPECT_EQ(disabled.exit_code, 1);
  EXPECT_EQ(disabled.err,
            "tandrel-cli: upscale 4096 is not currently configured or available; no task was submitted\n");
  // Here `owners` is an object where the command expects an array. Malformed pricing must lead to
  // the same refusal as a missing price, not to a submission.
  server_.reply("GET", "/api/v1/call-pricing", Reply::ok(R"({"owners":{"kind":"model"}})"));
  EXPECT_EQ(run({"upscale", "--resource-id", "src-1", "--long-side", "2048", "--no-attach"}).err,
            "tandrel-cli: upscale 2048 is not currently configured or available; no task was submitted\n");
  // Checked after both refusals, so it covers the disabled variant and the malformed price list
  // together.
  EXPECT_EQ(server_.count("POST", kUpscalePath), 0u);

  // The allowed sizes come as one comma-separated string with a space in it. 4096 is in that list
  // and also meets the rule's `gte` 4096, so this run has a price of 8 credits.
  price_upscale({{"key", "upscale"},
                 {"requestConstraints", {{"long_side", "2048, 4096"}}},
                 {"rules", {{{"match", {{"long_side", {{"gte", 4096}}}}}, {"credits", 8}}}}});
  ChildResult r = run({"upscale", "--resource-id", " src-1 ", "--long-side", "4096", "--crop-to-fill", "--project-id",
                       "proj-1", "--output", "up.png", "--poll-interval", "1ms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The price has to be read before the paid request goes out; the positions in the request log
  // prove that order.
  EXPECT_LT(position("GET", "/api/v1/call-pricing"), position("POST", kUpscalePath));
  ASSERT_EQ(generation_.tool_runs().size(), 1u);
  json body = generation_.tool_runs()[0].second;
  // No key was given on the command line, so the command made one. It is read back from the body
  // because the expected delivery operation id is derived from it.
  const std::string key = body.value("idempotencyKey", "");
  // Comparing the whole object also catches unexpected extra fields. The id arrives without the
  // spaces it was typed with, and the long side travels as `outputWidth`.
  EXPECT_EQ(body, (json{{"resourceId", "src-1"},
                        {"outputWidth", 4096},
                        {"cropToFill", true},
                        {"idempotencyKey", key},
                        {"projectId", "proj-1"},
                        {"canvasDelivery", {{"operationId", keyed_operation(key)}}}}));
  EXPECT_EQ(r.out, "Upscale succeeded. Task: tool-task-1\nSaved to: up.png\n");
  EXPECT_EQ(read_file(work("up.png")), png_);
  // Every run is a new submission with a key of its own.
  ASSERT_EQ(run({"upscale", "--resource-id", "src-1", "--long-side", "4096", "--no-attach"}).exit_code, 0);
  EXPECT_NE(generation_.tool_runs().at(1).second["idempotencyKey"], key);
}

TEST_F(ImagePostprocess, OutpaintGrowsTheProbedSourceOnTwoSides) {
  // The record has no size; the probe reads it from the stored image's header.
  generation_.add_cdn_file("wide.png", png_of(1024, 768), "image/png");
  generation_.add_resource(
      {{"id", "src-2"}, {"type", "image"}, {"status", "available"}, {"cdnUrl", server_.base_url() + "/cdn/wide.png"}});
  // The source is 1024 x 768, so adding 256 on the right and bottom gives 1280 x 1024. Both sides
  // are multiples of 16, and the 1310720 pixels and 1.25 ratio lie within the service's limits.
  const std::vector<std::string> grow = {
      "outpaint", "--resource-id", "src-2", "--left",   "0",     "--top",        "0",      "--right",
      "256",      "--bottom",      "256",   "--prompt", " sky ", "--project-id", "proj-1", "--idempotency-key",
      "grow-1"};

  std::vector<std::string> quote_only = grow;
  quote_only.push_back("--quote-only");
  ChildResult quote = run(quote_only);
  ASSERT_EQ(quote.exit_code, 0) << quote.err;
  // The exact comparison also shows that the quote token is not printed.
  EXPECT_EQ(json::parse(quote.out), json({{"saleCredits", 12},
                                          {"currency", "credits"},
                                          {"expiresAt", "2100-01-01T00:00:00Z"},
                                          {"chargeMode", "prepaid"},
                                          {"configRevision", "rev-1"}}));
  // A quote alone must not look up canvas delivery, even though a project is named, and must not
  // create a task.
  EXPECT_EQ(server_.count("GET", "/api/v1/projects/proj-1/canvas/delivery-capabilities"), 0u);
  EXPECT_EQ(server_.count("POST", kOutpaintPath), 0u);

  std::vector<std::string> full = grow;
  for (const char* a : {"--output", "grown.png", "--poll-interval", "1ms"}) full.push_back(a);
  ChildResult r = run(full);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // `sourcePlacement` repeats the left and top growth as the offset of the old picture. Both are 0
  // here, so the source stays in the top left corner, and the prompt loses its outer spaces.
  const json expected_quote = {
      {"schemaVersion", "fen-hollow.image-outpaint.v2"},
      {"taskType", "image_outpaint"},
      {"toolKey", "image.outpaint"},
      {"billingVariant", "outpaint"},
      {"source", {{"resourceId", "src-2"}, {"naturalSize", {{"width", 1024}, {"height", 768}}}}},
      {"output", {{"size", {{"width", 1280}, {"height", 1024}}}, {"format", "png"}, {"background", "opaque"}}},
      {"sourcePlacement", {{"x", 0}, {"y", 0}, {"width", 1024}, {"height", 768}}},
      {"expansion", {{"left", 0}, {"top", 0}, {"right", 256}, {"bottom", 256}}},
      {"guidance", {{"inputOrder", {"clean_composite"}}}},
      {"model",
       {{"id", "microsoft_gpt_image_2"},
        {"sizing", {{"mode", "custom"}, {"size", "1280x1024"}}},
        {"inputs", {{"size", "1280x1024"}, {"quality", "medium"}, {"background", "opaque"}, {"count", 1}}}}},
      {"prompt", {{"userInput", "sky"}}},
      {"postprocess", {{"restoreSourcePixels", true}, {"seamBlendPixels", 0}}},
      {"idempotencyKey", "grow-1"},
  };
  // The quote-only run left a body too, so the last one belongs to the full run.
  EXPECT_EQ(generation_.quote_bodies().back(), expected_quote);
  const auto submitted = bodies_at(kOutpaintPath);
  ASSERT_EQ(submitted.size(), 1u);
  // The submitted body must be the quoted one plus a token, project and delivery. Building it from
  // `expected_quote` makes the test fail if the command submits anything other than what was
  // priced.
  json task_body = expected_quote;
  // The quote-only run used up the first token. The full run asks for a fresh quote instead of
  // reusing that one, hence number 2.
  task_body["quoteToken"] = "quote-2";
  task_body["projectId"] = "proj-1";
  task_body["canvasDelivery"] = {{"operationId", keyed_operation("grow-1")}};
  EXPECT_EQ(submitted[0], task_body);
  EXPECT_EQ(r.out, "Outpaint succeeded. Task: tool-task-1\nSaved to: grown.png\n");

  // Refusals that need no quote: a size the service would refuse, a blank key.
  server_.clear_log();
  // Growing 1024 by 10 gives 1034, which is not a multiple of 16. The pixel count and ratio would
  // still be allowed, so alignment alone causes the refusal.
  ChildResult unaligned = run({"outpaint", "--resource-id", "src-2", "--left", "10", "--no-attach"});
  EXPECT_EQ(unaligned.err,
            "tandrel-cli: expanded size must be 16-aligned, at most 3840 per side, 655360..8294400 pixels and ratio "
            "1:3..3:1\n");
  // Only quotes are counted, because the command may still contact the server to learn the size of
  // the source before it can judge the expanded one.
  EXPECT_EQ(server_.count("POST", "/api/v1/image/outpaint/quotes"), 0u);
  server_.clear_log();
  EXPECT_EQ(run({"outpaint", "--resource-id", "src-2", "--idempotency-key", " "}).err,
            "tandrel-cli: --idempotency-key must not be empty\n");
  // `grown.png` was saved by the full run above, so this check depends on that run having
  // succeeded.
  EXPECT_EQ(run({"outpaint", "--resource-id", "src-2", "--output", "grown.png"}).err,
            "tandrel-cli: output already exists: grown.png\n");
  // Stricter than the check for the unaligned size: a blank key and a taken output name are found
  // without contacting the server at all.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ImagePostprocess, RepaintRefusesLocallyThenNeverResubmitsForAMismatchedResult) {
  // The limit counts characters, not bytes. Each of the 32001 letters takes two bytes in UTF-8, so
  // this is one character too many, and `substr(2)` later removes exactly one to reach the allowed
  // 32000.
  std::string e_acute;
  for (int i = 0; i < 32001; ++i) e_acute += "\u00e9";
  write_file(work("taken.png"), "x");
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  // Values are judged after trimming: " m-1" and "m-1 " count as the same resource. The 129-byte
  // key sits just above its limit. Each case breaks a single rule, so the expected message is
  // unambiguous.
  const std::vector<Case> cases = {
      {{"--resource-id", " m-1", "--mask-resource", "m-1 "}, "source and mask must be distinct nonblank resource IDs"},
      {{"--resource-id", "   ", "--mask-resource", "m-1"}, "source and mask must be distinct nonblank resource IDs"},
      {{"--prompt", e_acute}, "prompt must contain 1..32000 characters"},
      {{"--prompt", "  "}, "prompt must contain 1..32000 characters"},
      {{"--project-id", " "}, "project ID must not be blank"},
      {{"--idempotency-key", std::string(129, 'k')}, "idempotency key must contain 1..128 bytes"},
      {{"--idempotency-key", "  "}, "idempotency key must contain 1..128 bytes"},
      {{"--output", "taken.png"}, "output already exists"},
      // No result could ever be saved under this name.
      {{"--output", "result.gif"}, "--output must end in .png, .webp, .jpg or .jpeg"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"repaint", "--resource-id", "src-1", "--mask-resource",
                                     "mask-1",  "--prompt",      "sky"};
    // A later occurrence of an option replaces the default above.
    for (std::size_t i = 0; i + 1 < c.extra.size(); i += 2) {
      // `extra` is read as option and value pairs. `--prompt` is already in `args`, so its value
      // is overwritten in place, while `--project-id` is not and gets appended.
      auto at = std::find(args.begin(), args.end(), c.extra[i]);
      if (at != args.end()) {
        *(at + 1) = c.extra[i + 1];
      } else {
        args.push_back(c.extra[i]);
        args.push_back(c.extra[i + 1]);
      }
    }
    ChildResult r = run(args);
    // The whole of stderr is compared, so a refusal may not print a key notice or a task id before
    // its message.
    EXPECT_EQ(r.err, "tandrel-cli: " + c.message + "\n") << c.message;
  }
  // Stands after the loop and so covers every case in the table: none of them may reach the
  // server, not even for a quote.
  EXPECT_TRUE(server_.requests().empty());

  // 32000 characters of a multi-byte script pass; the quote is printed without its token.
  ChildResult quote = run({"repaint", "--resource-id", "src-1", "--mask-resource", "mask-1", "--prompt",
                           e_acute.substr(2), "--quote-only"});
  ASSERT_EQ(quote.exit_code, 0) << quote.err;
  EXPECT_FALSE(json::parse(quote.out).contains("quoteToken"));
  EXPECT_EQ(server_.count("POST", kRepaintPath), 0u);

  // The result is WebP: after the task completed, the PNG name is refused with the task to recover.
  generation_.add_cdn_file("painted.webp", "RIFF....WEBPVP8 ", "image/webp");
  // The task reports "running" first and "succeeded" next, so the command has to poll past an
  // unfinished state before it sees the WebP result.
  generation_.plan_tool_runs({{"running", "succeeded"}, {"painted.webp"}});
  // `result.png` passes the local check because .png is an allowed ending. The conflict shows only
  // when the finished result turns out to be WebP, and by then the task has been submitted.
  ChildResult mismatch = run({"repaint", "--resource-id", " src-1 ", "--mask-resource", "mask-1", "--prompt", " sky ",
                              "--mode", "sunburst", "--quality", "max", "--project-id", "proj-1", "--idempotency-key",
                              "rp-1", "--output", "result.png", "--poll-interval", "1ms"});
  EXPECT_EQ(mismatch.exit_code, 1);
  // The key notice and task id come before the error, so the user has what is needed to fetch the
  // finished work even though the command exits with 1.
  EXPECT_EQ(mismatch.err,
            key_notice("rp-1") +
                "Repaint task ID: tool-task-1\ntandrel-cli: task tool-task-1 "
                "completed with .webp; recover this task using the matching extension instead of submitting "
                "again (tasks download --task-id tool-task-1 --output-dir NEW_DIRECTORY)\n");
  EXPECT_FALSE(fs::exists(work("result.png")));
  const auto submitted = bodies_at(kRepaintPath);
  // One entry proves that the mismatch did not trigger a second submission.
  ASSERT_EQ(submitted.size(), 1u);
  // Mode and quality belong to the model object, not the top level. The token is number 2 because
  // the earlier `--quote-only` run received the first.
  EXPECT_EQ(submitted[0],
            (json{{"schemaVersion", "fen-hollow.image-repaint.v1"},
                  {"taskType", "image_repaint"},
                  {"toolKey", "image.repaint"},
                  {"source", {{"resourceId", "src-1"}}},
                  {"mask", {{"resourceId", "mask-1"}}},
                  {"model", {{"id", "microsoft_gpt_image_2_5"}, {"mode", "sunburst"}, {"quality", "max"}}},
                  {"prompt", {{"userInput", "sky"}}},
                  {"idempotencyKey", "rp-1"},
                  {"projectId", "proj-1"},
                  {"quoteToken", "quote-2"}}));

  // Upper-case JPEG accepts a JPEG result; --download alone names the file by the result.
  generation_.add_cdn_file("painted.jpg", "\xFF\xD8\xFF jpeg", "image/jpeg");
  generation_.plan_tool_runs({{"succeeded"}, {"painted.jpg"}});
  ChildResult jpeg = run({"repaint", "--resource-id", "src-1", "--mask-resource", "mask-1", "--prompt", "sky",
                          "--output", "result.JPEG", "--poll-interval", "1ms"});
  ASSERT_EQ(jpeg.exit_code, 0) << jpeg.err;
  EXPECT_EQ(jpeg.out, "Repaint task: tool-task-2\nSaved to: result.JPEG\n");
  // No new result is planned for this run, so it receives the JPEG again, under the next task
  // number.
  ChildResult named = run({"repaint", "--resource-id", "src-1", "--mask-resource", "mask-1", "--prompt", "sky",
                           "--download", "--json", "--poll-interval", "1ms"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  const json document = json::parse(named.out);
  // The digits in the generated name vary, so only its shape is checked. The .jpg ending has to
  // come from the result, since no name was requested.
  EXPECT_TRUE(std::regex_match(document["path"].get<std::string>(), std::regex("output/repaint-[0-9]+\\.jpg")))
      << document["path"];
  EXPECT_EQ(document["taskId"], "tool-task-3");
  // The reported path is relative to the working directory, so it must be resolved there to find
  // the file.
  EXPECT_EQ(read_file(work(document["path"].get<std::string>())), "\xFF\xD8\xFF jpeg");
}

TEST_F(ImagePostprocess, LayerDecomposeSavesTheTaskTheLayersAndTheirManifest) {
  generation_.add_resource({{"id", "src-1"},
                            {"type", "image"},
                            {"status", "available"},
                            {"cdnUrl", server_.base_url() + "/cdn/src.png"},
                            {"width", 3},
                            {"height", 2}});
  generation_.add_cdn_file("layer.webp", "RIFF....WEBPVP8 ", "image/webp");
  std::vector<std::string> results(9, "cut.png");
  // Nine PNGs with one WebP inserted at index 1 make ten layers. That tests a per-layer extension
  // at 002 and the three-digit padding when the number reaches 010.
  results.insert(results.begin() + 1, "layer.webp");
  generation_.plan_tasks({{"running", "succeeded"}, results});
  server_.clear_log();

  ChildResult r = run({"layer-decompose", "--resource-id", " src-1 ", "--output-dir", "out/layers", "--project-id",
                       "proj-1", "--idempotency-key", "ly-1", "--json", "--poll-interval", "1ms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The same reference object is expected in the quote and in the task, only at different places
  // in the body.
  const json reference = {{"url", server_.base_url() + "/cdn/src.png"}, {"resourceId", "src-1"}, {"kind", "image"}};
  const json quote_body = {
      {"schemaVersion", "fenhollow.generation_request.v1"},
      {"operation", "image.generate"},
      {"modelId", "volces_seedream_5_pro"},
      {"billingVariant", "layer_decomposition"},
      {"composition", {{"kind", "plain"}}},
      {"modelInputs", {{"count", 1}, {"aspectRatio", "1:1"}, {"resolution", "1K"}, {"layerDecomposition", true}}},
      {"mediaReferenceCount", 1},
      {"mediaReferences", {reference}}};
  // Comparing the full list, not just its last entry, also proves that exactly one quote was
  // requested.
  EXPECT_EQ(generation_.quote_bodies(), std::vector<json>{quote_body});
  // Unlike outpaint, the task body is not simply the quote with additions: the media references
  // move into `context`, their count disappears, and a fixed prompt is added.
  json task_body = quote_body;
  task_body.erase("mediaReferenceCount");
  task_body.erase("mediaReferences");
  task_body["context"] = {{"mediaReferences", {reference}}};
  task_body["userPrompt"] =
      "Decompose the input image into separate semantic layers while preserving every visual element.";
  task_body["quoteToken"] = "quote-1";
  task_body["idempotencyKey"] = "ly-1";
  task_body["projectId"] = "proj-1";
  task_body["canvasDelivery"] = {{"operationId", keyed_operation("ly-1")}};
  EXPECT_EQ(generation_.task_bodies(), std::vector<json>{task_body});
  // The order matters: the recovery lines and key notice precede the task id, so they are
  // available even if the run stops before the task is known.
  EXPECT_EQ(r.err, recovery_lines(keyed_operation("ly-1")) + key_notice("ly-1") +
                       "Layer decomposition task ID: task-1\nCanvas " + keyed_operation("ly-1") +
                       " in project proj-1: \"delivered\"; recover with canvas operation get --operation-id " +
                       keyed_operation("ly-1") + "\n");
  // The receipt is found through the operation id, which follows from the key alone, and it links
  // that id to the paid task.
  EXPECT_EQ(json::parse(read_file(receipt(keyed_operation("ly-1"))))["taskId"], "task-1");

  const fs::path dir = work("out/layers");
  EXPECT_EQ(json::parse(read_file(dir / "task.json"))["status"], "succeeded");
  EXPECT_EQ(read_file(dir / "layer-001.png"), png_);
  EXPECT_EQ(read_file(dir / "layer-002.webp"), "RIFF....WEBPVP8 ");
  EXPECT_EQ(read_file(dir / "layer-010.png"), png_);
  const json manifest = json::parse(read_file(dir / "manifest.json"));
  EXPECT_EQ(manifest["taskId"], "task-1");
  ASSERT_EQ(manifest["files"].size(), 10u);
  // The array index starts at 0 but the resource suffix and file number start at 1, so entry 1 is
  // resource 2 and `layer-002`.
  EXPECT_EQ(manifest["files"][1], json({{"resourceId", "res-task-1-2"}, {"path", "out/layers/layer-002.webp"}}));
  const json document = json::parse(r.out);
  EXPECT_EQ(document["files"], manifest["files"]);
  EXPECT_EQ(document["idempotencyKey"], "ly-1");
  EXPECT_EQ(document["canvas"]["delivery"]["status"], "delivered");

  // A GIF layer stops the downloads after task.json and the layers before it; no manifest.
  generation_.add_cdn_file("anim.gif", "GIF89a", "image/gif");
  // The unsupported layer is in the middle on purpose: the first one is saved, the second stops
  // the run, and the manifest, which stands for a complete set, is not written.
  generation_.plan_tasks({{"succeeded"}, {"cut.png", "anim.gif", "cut.png"}});
  ChildResult gif = run({"layer-decompose", "--resource-id", "src-1", "--output-dir", "gif", "--no-attach"});
  EXPECT_EQ(gif.exit_code, 1);
  // Other notices come first on stderr, so the text is cut at the last "tandrel-cli: " to compare
  // only the final error.
  EXPECT_EQ(gif.err.substr(gif.err.rfind("tandrel-cli: ")),
            "tandrel-cli: task task-2: unsupported layer MIME; inspect saved task.json\n");
  // `task.json` has to exist despite the failure, because the refusal checked at the end of this
  // test takes the task id from this directory.
  EXPECT_TRUE(fs::exists(work("gif/task.json")));
  EXPECT_TRUE(fs::exists(work("gif/layer-001.png")));
  EXPECT_FALSE(fs::exists(work("gif/manifest.json")));

  // Without waiting nothing is polled or downloaded.
  ChildResult quick = run({"layer-decompose", "--resource-id", "src-1", "--no-attach"});
  ASSERT_EQ(quick.exit_code, 0) << quick.err;
  EXPECT_EQ(quick.out, "Layer decomposition task: task-3; downloaded 0 layers\n");
  // The command returns once the task is created; a single poll would mean that it waited after
  // all.
  EXPECT_EQ(generation_.polls("task-3"), 0u);

  server_.clear_log();
  fs::create_directories(work("plain"));
  // The table relies on directories left by the runs above. `plain` is empty and `out/layers` is
  // complete, so both get the short message. `gif` holds a task but no manifest, so its message
  // also names task-2 and how to fetch it.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--resource-id", "  "}, "resource ID and optional idempotency key must not be blank"},
           {{"--resource-id", "src-1", "--idempotency-key", ""},
            "resource ID and optional idempotency key must not be blank"},
           {{"--resource-id", "src-1", "--output-dir", "plain"},
            "output directory already exists; choose a new directory"},
           // A finished run's directory is just taken; what a failed run saved names its paid
           // task, so nobody pays for those layers twice.
           {{"--resource-id", "src-1", "--output-dir", "out/layers"},
            "output directory already exists; choose a new directory"},
           {{"--resource-id", "src-1", "--output-dir", "gif"},
            "output directory already exists; choose a new directory; it holds task task-2 whose layers were not "
            "all saved: fetch them with tasks download --task-id task-2 --output-dir NEW_DIRECTORY instead of "
            "submitting it again"},
       }) {
    std::vector<std::string> full = {"layer-decompose"};
    full.insert(full.end(), args.begin(), args.end());
    EXPECT_EQ(run(full).err, "tandrel-cli: " + message + "\n");
  }
  // Holds for the whole table: blank values and existing directories are refused before any
  // request, so no quote or task can result from them.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tandrel::test
