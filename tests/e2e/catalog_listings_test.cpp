// The catalogue listings against the fake platform: models (published bindings, the public
// technical directory, the offline snapshot), palettes, styles, functions, and the refusal of
// an existing download directory before any session is read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/fake_accounts.hpp"
#include "support/fake_server.hpp"
#include "support/package.hpp"

namespace tandrel::test {
namespace {

using json = nlohmann::json;

// One directory shared by the models and functions tests, which refer to entries by position:
// options[2] of the first function is the binding with a numeric ID, and entry 3 is image.alt, so
// keep the order when adding to it. b-pro has an empty name and every optional field, b-flux has
// the bare minimum. audio.fn reuses the model ID nano_banana_pro under another operation, and
// "tool" has options that are no list, which only matters to a command that reads them.
const char* kDirectory = R"([
  {"id": "image.generate", "name": "Image", "kind": "generation", "operation": "image.generate",
   "defaultBindingId": "b-pro",
   "options": [
     {"bindingId": "b-pro", "name": "", "description": "fast", "referenceCapability": {"max": 14},
      "model": {"modelId": "nano_banana_pro", "modelName": "Nano Banana Pro",
                "executionEndpoints": [{"endpointKey": "default"}]}},
     {"bindingId": "b-flux", "model": {"modelId": "flux_x"}},
     {"name": "no id", "model": {"modelId": "flux_y"}, "bindingId": 7}]},
  {"id": "audio.fn", "name": "Speech", "kind": "generation", "operation": "audio.generate",
   "options": [{"bindingId": "a1", "name": "Voice", "model": {"modelId": "nano_banana_pro"}}]},
  {"id": "tool", "kind": "tool", "operation": "image.generate", "options": "not a list"},
  {"id": "image.alt", "kind": "generation", "operation": "image.generate",
   "options": [{"bindingId": "b-pro2", "model": {"modelId": "nano_banana_pro", "modelName": "NBP"}}]}
])";

// Runs the listing commands as a logged-in user against routes that each test fills in. Tests that
// must work without a login build a second sandbox, `fresh`, on the same server, so last() and the
// request log cover both.
class CatalogListings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox_.work_dir());
    accounts_.issue_tokens();
    write_logged_in_session(sandbox_.config_dir(), server_.api_url(), "user-1", accounts_.access_token(),
                            accounts_.refresh_token(), 0);
  }
  // Registered by path alone, although the command adds app and locale to the query. The tests
  // check the query through last().target. Serving again replaces the directory for the commands
  // that follow.
  void serve_directory(const std::string& data) { server_.reply("GET", "/api/v1/functions", Reply::ok(data)); }
  // Keeps a copy of the log in requests_ so the returned reference stays valid after the call. The
  // next call to last() overwrites that copy, so do not hold a reference across two calls. At
  // least one request must have been made, because back() on an empty vector is undefined.
  const RecordedRequest& last() const {
    requests_ = server_.requests();
    return requests_.back();
  }

  FakeServer server_;
  FakeAccounts accounts_{server_};
  CliSandbox sandbox_{server_.api_url()};
  mutable std::vector<RecordedRequest> requests_;
};

TEST_F(CatalogListings, PublishedBindingsBecomeRowsPerFunctionAndBinding) {
  // The third binding of image.generate has no string ID: the whole listing fails.
  serve_directory(kDirectory);
  ChildResult bad = sandbox_.run({"models", "--json"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "tandrel-cli: published binding has no ID\n");
  // The two valid bindings ahead of the bad one are not printed either, so a caller cannot mistake
  // a partial list for the whole.
  EXPECT_EQ(bad.out, "");

  json directory = json::parse(kDirectory);
  // Removing the binding with the numeric ID leaves b-pro and b-flux. Together with b-pro2 from
  // image.alt that makes the three rows expected below; audio.fn is left out by its operation and
  // "tool" by its kind, so the latter's malformed options do no harm.
  directory[0]["options"].erase(2);
  serve_directory(directory.dump());
  ChildResult listed = sandbox_.run({"models", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // No option was given, so this also fixes the defaults for app and locale.
  EXPECT_EQ(last().target, "/api/v1/functions?app=canvas&locale=zh-CN");
  EXPECT_EQ(last().header("Authorization"), "Bearer " + accounts_.access_token());
  json rows = json::parse(listed.out);
  ASSERT_EQ(rows.size(), 3u);
  const json& pro = rows[0];
  EXPECT_EQ(pro["modelName"], "Nano Banana Pro");  // empty binding name: the model's name
  EXPECT_EQ(pro["defaultBinding"], true);
  EXPECT_EQ(pro["functionId"], "image.generate");
  EXPECT_EQ(pro["modelType"], "image");
  EXPECT_EQ(pro["source"], "published-functions");
  EXPECT_EQ(pro["description"], "fast");
  EXPECT_EQ(pro["referenceCapability"], json({{"max", 14}}));
  EXPECT_EQ(pro["executionEndpoints"], json::parse(R"([{"endpointKey":"default"}])"));
  // A row mixes two sources: the endpoints come from the published binding, the settings from the
  // snapshot built into the program. These two labels tell a reader of the JSON which is which, so
  // that the settings are not taken for the endpoint's own schema.
  EXPECT_EQ(pro["endpointSchemaProtocol"], "provider-request; not generation-v1 modelInputs");
  EXPECT_EQ(pro["settingsSource"], "cli-builtin-generation-v1-snapshot");
  EXPECT_EQ(pro["settings"]["modelId"], "nano_banana_pro");
  const json& flux = rows[1];
  // The last step of the name fallback: the binding has neither a name nor a modelName, so the
  // model ID stands in.
  EXPECT_EQ(flux["modelName"], "flux_x");
  EXPECT_EQ(flux["defaultBinding"], false);
  EXPECT_TRUE(flux["description"].is_null());
  EXPECT_TRUE(flux["executionEndpoints"].is_null());
  // The built-in snapshot has no flux_x, and the settings key is then absent instead of null.
  EXPECT_FALSE(flux.contains("settings"));
  // The same model in a second function is listed again, under that function.
  EXPECT_EQ(rows[2]["functionId"], "image.alt");
  EXPECT_EQ(rows[2]["modelName"], "NBP");
  // image.alt declares no defaultBindingId, so its only binding is still not marked as the
  // default.
  EXPECT_EQ(rows[2]["defaultBinding"], false);

  ChildResult audio = sandbox_.run({"audio", "models", "--json"});
  ASSERT_EQ(audio.exit_code, 0) << audio.err;
  json audio_rows = json::parse(audio.out);
  ASSERT_EQ(audio_rows.size(), 1u);
  EXPECT_EQ(audio_rows[0]["modelName"], "Voice");
  // The audio binding has the same model ID as an image model that does have built-in settings.
  // They must not be attached here, since the snapshot describes image models only.
  EXPECT_FALSE(audio_rows[0].contains("settings"));
  EXPECT_FALSE(audio_rows[0].contains("settingsSource"));

  // No published function generates video. That is an empty listing with its header and exit code
  // 0, not an error.
  ChildResult video = sandbox_.run({"video", "models"});
  EXPECT_EQ(video.exit_code, 0) << video.err;
  EXPECT_EQ(video.out, "MODEL_ID\tMODEL_NAME\tFUNCTION_ID\tBINDING_ID\n");

  ChildResult table = sandbox_.run(std::vector<std::string>{"models"});
  EXPECT_EQ(table.out,
            "MODEL_ID\tMODEL_NAME\tFUNCTION_ID\tBINDING_ID\n"
            "nano_banana_pro\tNano Banana Pro\timage.generate\tb-pro\n"
            "flux_x\tflux_x\timage.generate\tb-flux\n"
            "nano_banana_pro\tNBP\timage.alt\tb-pro2\n");
}

TEST_F(CatalogListings, MalformedDirectoriesFailTheWholeListing) {
  // Each body breaks one level further down than the one before: the top-level array, the function
  // ID, the binding list, the model ID. The second has an empty options list and still fails, so
  // the function's ID is checked even when it would add no row. An empty model ID counts as
  // missing.
  struct Case {
    std::string data;
    std::string message;
  } cases[] = {
      {R"({"items": []})", "function directory returned invalid data"},
      {R"([{"kind": "generation", "operation": "image.generate", "options": []}])", "published function has no ID"},
      {R"([{"id": "f", "kind": "generation", "operation": "image.generate"}])",
       "published function has no binding list"},
      {R"([{"id": "f", "kind": "generation", "operation": "image.generate",
            "options": [{"bindingId": "b", "model": {"modelId": ""}}]}])",
       "published binding has no model ID"},
  };
  for (const Case& c : cases) {
    serve_directory(c.data);
    ChildResult r = sandbox_.run(std::vector<std::string>{"models"});
    EXPECT_EQ(r.exit_code, 1) << c.data;
    EXPECT_EQ(r.err, "tandrel-cli: " + c.message + "\n") << c.data;
    // Not even the table header is printed, so the whole directory is checked before the first
    // line goes out.
    EXPECT_EQ(r.out, "") << c.data;
  }
  // The HTTP status is 200, so the failure can only be read from the success flag in the body. Its
  // code and message are passed on in the error line.
  server_.reply("GET", "/api/v1/functions",
                Reply::json(200, R"({"success": false, "error": {"code": "FORBIDDEN", "message": "no access"}})"));
  ChildResult denied = sandbox_.run(std::vector<std::string>{"models"});
  EXPECT_EQ(denied.err, "tandrel-cli: published model bindings failed (FORBIDDEN): no access\n");
}

TEST_F(CatalogListings, BuiltinSnapshotIsOfflineAndImageOnly) {
  CliSandbox fresh(server_.api_url());  // no session at all
  // Refused with exit code 1 as an error of the command itself, while the contradicting options at
  // the end of this test give 2.
  ChildResult video = fresh.run({"video", "models", "--builtin"});
  EXPECT_EQ(video.exit_code, 1);
  EXPECT_EQ(video.err, "tandrel-cli: --builtin is only available for image models\n");

  ChildResult listed = fresh.run({"models", "--builtin", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  json rows = json::parse(listed.out);
  ASSERT_EQ(rows.size(), 17u);
  // The row's own settings are spliced into the expected object. That fixes the exact set of keys
  // and the other three values, with no published-only fields such as bindingId, without repeating
  // the long settings here.
  EXPECT_EQ(rows[5], json::parse(R"({"modelId": "nano_banana_pro", "modelName": "Nano Banana Pro",
      "modelType": "image", "settings": )" +
                                 rows[5]["settings"].dump() + "}"));
  EXPECT_EQ(rows[5]["settings"]["controls"][0]["default_value"], "1K");
  EXPECT_EQ(rows[16]["modelId"], "midjourney_v8_1");

  ChildResult table = fresh.run({"models", "--builtin"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // rfind with position 0 can only match at the start, so a result of 0 means the output begins
  // with this text.
  EXPECT_EQ(table.out.rfind("MODEL_ID\tMODEL_NAME\nmicrosoft_gpt_image_2_5\tGPT Image 2.5\n", 0), 0u);
  // One header line and the 17 models counted above.
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 18);
  // Covers the three commands so far, the refusal included: none of them contacted the server.
  EXPECT_TRUE(server_.requests().empty());

  ChildResult both = fresh.run({"models", "--builtin", "--technical"});
  EXPECT_EQ(both.exit_code, 2);
}

TEST_F(CatalogListings, TechnicalDirectoryNeedsNoSessionAndSendsNoToken) {
  // The four entries differ in what the image listing must do with them: nano_banana gets built-in
  // settings in place of its own, seedance is dropped for its type, x is dropped because its type
  // is no string, and flux_q is kept although it has no name and no built-in settings.
  server_.reply("GET", "/api/v1/models", Reply::ok(R"([
    {"modelId": "nano_banana", "modelType": "image", "modelName": "NB", "settings": "server", "extra": 1},
    {"modelId": "seedance", "modelType": "video", "modelName": "Seedance"},
    {"modelId": "x", "modelType": 3},
    {"modelId": "flux_q", "modelType": "image"}
  ])"));
  CliSandbox fresh(server_.api_url());
  ChildResult listed = fresh.run({"models", "--technical", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // The request must go out without a token, as this sandbox has no session to take one from.
  EXPECT_FALSE(last().header("Authorization").has_value());
  EXPECT_EQ(last().target, "/api/v1/models");
  json rows = json::parse(listed.out);
  ASSERT_EQ(rows.size(), 2u);
  // Members the program does not know are passed through, unlike in the rows made from published
  // bindings.
  EXPECT_EQ(rows[0]["extra"], 1);
  EXPECT_EQ(rows[0]["settings"]["fixedSettings"], json({{"resolution", "1K"}}));  // replaced
  // Row 1 is flux_q, which the snapshot does not cover; it gets no settings key.
  EXPECT_FALSE(rows[1].contains("settings"));

  ChildResult video = fresh.run({"video", "models", "--technical"});
  EXPECT_EQ(video.out, "MODEL_ID\tMODEL_NAME\nseedance\tSeedance\n");

  // Here the data itself must be the array. An object with items, the shape the palettes use, is
  // refused.
  server_.reply("GET", "/api/v1/models", Reply::ok(R"({"items": []})"));
  ChildResult bad = fresh.run({"models", "--technical"});
  EXPECT_EQ(bad.err, "tandrel-cli: list models returned an invalid data field\n");
  EXPECT_EQ(bad.out, "");
}

TEST_F(CatalogListings, PalettesPrintDataOrOneLinePerPalette) {
  // p2 holds an escape character and a tab after JSON decoding, and no colors. The third entry has
  // a numeric ID, no name and colors that are an object. Text cells are left blank when the value
  // is no string, while colors are printed as compact JSON whatever their type, so a missing value
  // becomes null.
  server_.reply("GET", "/api/v1/color-palettes", Reply::ok(R"({"items": [
      {"id": "p1", "name": "Warm", "colors": ["#FF0000", "#00FF00"]},
      {"id": "p2", "name": "Es\u001b[31mc\tape"},
      {"id": 3, "colors": {"a": 1}}], "total": 3})"));
  ChildResult text = sandbox_.run(std::vector<std::string>{"palettes"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(last().header("Authorization"), "Bearer " + accounts_.access_token());
  // Server text cannot reach the terminal as control characters.
  EXPECT_EQ(text.out,
            "p1\tWarm\t[\"#FF0000\",\"#00FF00\"]\n"
            "p2\tEs\\x1B[31mc\\tape\tnull\n"
            "\t\t{\"a\":1}\n");
  // With --json the whole data object is printed, so total is still there next to items.
  ChildResult doc = sandbox_.run({"palettes", "--json"});
  EXPECT_EQ(json::parse(doc.out)["total"], 3);

  // Items that are no array produce no lines and exit code 0. The styles listing below treats a
  // bad items field as an error instead, so the two commands cannot share this check unchanged.
  server_.reply("GET", "/api/v1/color-palettes", Reply::ok(R"({"items": {"id": "p1"}})"));
  ChildResult odd = sandbox_.run(std::vector<std::string>{"palettes"});
  EXPECT_EQ(odd.exit_code, 0) << odd.err;
  EXPECT_EQ(odd.out, "");

  server_.reply("GET", "/api/v1/color-palettes",
                Reply::json(200, R"({"success": false, "error": {"code": "BOOM", "message": "down"}})"));
  EXPECT_EQ(sandbox_.run(std::vector<std::string>{"palettes"}).err, "tandrel-cli: list palettes failed (BOOM): down\n");
}

TEST_F(CatalogListings, StylesAreReadWithoutALogin) {
  // s2 lacks a name and a default model, and its type is a number; each of these becomes an empty
  // cell, which keeps the four columns aligned.
  server_.reply("GET", "/api/v1/style-library/items",
                Reply::ok(R"({"items": [{"id": "s1", "name": "Ink", "type": "image", "defaultModelId": "m1"},
                                        {"id": "s2", "type": 5}], "page": 1})"));
  CliSandbox fresh(server_.api_url());
  // The targets show how options become a query. Values are trimmed, so "  m1 " is sent as m1, and
  // a model of only blanks is left out altogether. Inside a value a space becomes + and & becomes
  // %26, so "a&b" cannot start a new parameter.
  struct Case {
    std::vector<std::string> args;
    std::string target;
  } cases[] = {
      {{"styles", "list"}, "/api/v1/style-library/items?page=1&pageSize=50"},
      {{"styles", "list", "--model", "  m1 ", "--query", " dark ink ", "--page-size", "7"},
       "/api/v1/style-library/items?page=1&pageSize=7&modelId=m1&q=dark+ink"},
      {{"styles", "list", "--model", "   ", "--query", "a&b"},
       "/api/v1/style-library/items?page=1&pageSize=50&q=a%26b"},
  };
  for (const Case& c : cases) {
    ChildResult r = fresh.run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(last().target, c.target);
    EXPECT_FALSE(last().header("Authorization").has_value());
    EXPECT_EQ(r.out, "STYLE_ID\tNAME\tTYPE\tDEFAULT_MODEL\ns1\tInk\timage\tm1\ns2\t\t\t\n");
  }
  ChildResult doc = fresh.run({"styles", "list", "--json"});
  EXPECT_EQ(json::parse(doc.out).size(), 2u);  // the items only

  // The data has no items at all. In table form the header is already out when the field is found
  // to be unusable, so stdout holds the header and stderr the error. With --json the missing field
  // is printed as null and the command succeeds.
  server_.reply("GET", "/api/v1/style-library/items", Reply::ok(R"({"page": 1})"));
  ChildResult missing = fresh.run({"styles", "list"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "STYLE_ID\tNAME\tTYPE\tDEFAULT_MODEL\n");
  EXPECT_EQ(missing.err, "tandrel-cli: list styles returned an invalid items field\n");
  ChildResult null_items = fresh.run({"styles", "list", "--json"});
  EXPECT_EQ(null_items.exit_code, 0);
  EXPECT_EQ(null_items.out, "null\n");
}

TEST_F(CatalogListings, FunctionsTableOneFunctionAndTheProcessingDirectory) {
  // This is the full directory, with the numeric binding ID that makes the models command fail.
  // The functions table lists each function whatever its kind and leaves unusable values blank:
  // the binding with ID 7 is missing from "b-pro,b-flux", and the options of "tool", which are no
  // list, give an empty cell.
  serve_directory(kDirectory);
  ChildResult table = sandbox_.run(std::vector<std::string>{"functions"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(last().target, "/api/v1/functions?app=canvas&locale=zh-CN");
  EXPECT_EQ(table.out,
            "FUNCTION_ID\tNAME\tDEFAULT_BINDING\tBINDINGS\n"
            "image.generate\tImage\tb-pro\tb-pro,b-flux\n"
            "audio.fn\tSpeech\t\ta1\n"
            "tool\t\t\t\n"
            "image.alt\t\t\tb-pro2\n");

  // Picking one function prints its directory entry as JSON without --json being given. The lookup
  // happens in the answer, not in the request: the target carries only app and locale.
  ChildResult one = sandbox_.run({"functions", "--function", "image.alt", "--app", "my app", "--locale", "en"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(last().target, "/api/v1/functions?app=my+app&locale=en");
  EXPECT_EQ(json::parse(one.out), json::parse(kDirectory)[3]);

  ChildResult whole = sandbox_.run({"functions", "--json"});
  EXPECT_EQ(json::parse(whole.out), json::parse(kDirectory));

  // The ID must match in full. "image" is the start of two published IDs and selects neither.
  ChildResult unknown = sandbox_.run({"functions", "--function", "image"});
  EXPECT_EQ(unknown.err, "tandrel-cli: function image is not published for the selected account and app\n");

  // The processing directory has a route of its own below the functions path but takes the same
  // default app and locale. Its data is printed as it came, with no array expected.
  server_.reply("GET", "/api/v1/functions/model3d-processing", Reply::ok(R"({"operation": "3d.rig"})"));
  ChildResult processing = sandbox_.run({"functions", "--model3d-processing"});
  ASSERT_EQ(processing.exit_code, 0) << processing.err;
  EXPECT_EQ(last().target, "/api/v1/functions/model3d-processing?app=canvas&locale=zh-CN");
  EXPECT_EQ(json::parse(processing.out), json::parse(R"({"operation": "3d.rig"})"));

  serve_directory(R"({"a": 1})");
  EXPECT_EQ(sandbox_.run(std::vector<std::string>{"functions"}).err,
            "tandrel-cli: function directory returned invalid data\n");
}

TEST_F(CatalogListings, DownloadGroupRefusesAnExistingDirectoryBeforeAnySession) {
  CliSandbox fresh(server_.api_url());
  // Created inside the sandbox's work directory, which is where the relative --output-dir of the
  // command is resolved.
  std::filesystem::create_directories(fresh.work_dir() / "out");
  ChildResult r = fresh.run({"resources", "download-group", "--resource-id", "r1", "--output-dir", "out"});
  // This sandbox has no session, so the message about the directory also proves the order of the
  // checks: a session lookup made first would have ended in a different error.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "tandrel-cli: output directory exists; choose a new directory\n");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tandrel::test
