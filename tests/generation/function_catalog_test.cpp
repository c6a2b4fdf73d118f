// Choosing the published binding of a model and checking requests against its endpoint.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "generation/function_catalog.hpp"
#include "support/fake_server.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;

// Every call to choose() builds a new client against the same fake server, so serve() has to come
// first. The request log lives in the server and spans all calls of a test.
class ChooseBinding : public ::testing::Test {
 protected:
  void serve(const std::string& directory) { server_.reply("GET", "/api/v1/functions", test::Reply::ok(directory)); }
  Result<BindingChoice> choose(std::string_view operation, std::string_view model,
                               std::optional<std::string> function = std::nullopt,
                               std::optional<std::string> binding = std::nullopt) {
    Result<platform::ApiClient> client = platform::create_api_client(server_.api_url(), std::string("tok"));
    EXPECT_TRUE(client.ok());
    return choose_function_binding(*client, operation, model, function, binding);
  }
  // Success becomes "ok", so a table row that expects an error but gets a choice fails as a plain
  // text mismatch, without reading an error that does not exist.
  std::string error_of(const Result<BindingChoice>& r) { return r.ok() ? "ok" : r.error().full(); }

  test::FakeServer server_;
};

// Each entry sets up one path: "m" has two bindings with b2 as the default, "solo" has one that is
// not the default, "twice" has two with neither the default, and "noid" has an empty binding ID.
// "tool" has the right operation but another kind, and "nolist" lacks the options member
// altogether.
const char* kDirectory = R"([
  {"id": "image.generate", "kind": "generation", "operation": "image.generate", "defaultBindingId": "b2",
   "options": [{"bindingId": "b1", "model": {"modelId": "m"}}, {"bindingId": "b2", "model": {"modelId": "m", "x": 1}},
               {"bindingId": "c1", "model": {"modelId": "solo"}}, {"bindingId": "", "model": {"modelId": "noid"}},
               {"bindingId": "d1", "model": {"modelId": "twice"}}, {"bindingId": "d2", "model": {"modelId": "twice"}}]},
  {"id": "tool", "kind": "tool", "operation": "image.generate", "options": []},
  {"id": "nolist", "kind": "generation", "operation": "image.generate"}
])";

TEST_F(ChooseBinding, DefaultExplicitAndRefusals) {
  serve(kDirectory);
  // Both b1 and b2 offer "m", and defaultBindingId settles it. Only b2's model has "x", so the
  // model comparison shows that the model object comes whole from the chosen option.
  Result<BindingChoice> by_default = choose("image.generate", "m");
  ASSERT_TRUE(by_default.ok()) << error_of(by_default);
  EXPECT_EQ(by_default->function_id, "image.generate");
  EXPECT_EQ(by_default->binding_id, "b2");
  EXPECT_EQ(by_default->model, json::parse(R"({"modelId": "m", "x": 1})"));
  // The reply is registered under the bare path, so the app and locale parameters can only be
  // checked through the logged target.
  EXPECT_EQ(server_.requests().back().target, "/api/v1/functions?app=canvas&locale=zh-CN");
  // An explicit binding wins over the published default b2.
  EXPECT_EQ(choose("image.generate", "m", std::nullopt, "b1")->binding_id, "b1");
  // A model with a single binding needs no explicit choice, even when that binding is not the
  // function's default.
  EXPECT_EQ(choose("image.generate", "solo")->binding_id, "c1");

  // Rows without a function still get messages naming image.generate, the function whose ID equals
  // the operation. "tool" has an empty options list, yet its message is about the operation, so
  // support is checked before bindings are looked at. "twice" must fail instead of taking the
  // first match, since nothing ranks d1 over d2.
  struct Case {
    std::optional<std::string> function;
    std::optional<std::string> binding;
    std::string model;
    std::string message;
  } cases[] = {
      {" ", std::nullopt, "m", "function and binding IDs must not be blank"},
      {std::nullopt, "  ", "m", "function and binding IDs must not be blank"},
      {"tool", std::nullopt, "m", "function tool does not support image.generate"},
      {"nolist", std::nullopt, "m", "function has no published bindings"},
      {"gone", std::nullopt, "m", "function gone is not published for the selected account and app"},
      {std::nullopt, "b9", "m", "model m or selected binding is not published in function image.generate"},
      {std::nullopt, std::nullopt, "twice",
       "multiple bindings for model twice; select --binding from functions --function image.generate"},
      {std::nullopt, std::nullopt, "noid", "binding has no ID"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(choose("image.generate", c.model, c.function, c.binding)), c.message);
  // The reverse of the "tool" row: the function is published and of the right kind, but its
  // operation differs from the one asked for.
  EXPECT_EQ(error_of(choose("video.generate", "m", "image.generate")),
            "function image.generate does not support video.generate");
}

// The function and binding IDs are fixed, so only the model ID and the endpoints vary between
// cases; "bind-1" reappears in one expected message.
BindingChoice choice_for(const std::string& model, const json& endpoints) {
  return BindingChoice{"image.generate", "bind-1", {{"modelId", model}, {"executionEndpoints", endpoints}}};
}

// The "plain" composition matters: the option checks apply to it, while a style_library
// composition with the same bad ratio passes.
json plain_request(const json& inputs) { return {{"composition", {{"kind", "plain"}}}, {"modelInputs", inputs}}; }

// The request is taken by value, so stamping the IDs never alters the case table. On success both
// IDs are checked here, which covers every "ok" row.
std::string apply_checked(const BindingChoice& choice, json request) {
  Status s = apply_published_binding(choice, request);
  if (!s) return s.error().full();
  EXPECT_EQ(request["functionId"], choice.function_id);
  EXPECT_EQ(request["bindingId"], choice.binding_id);
  return "ok";
}

TEST(ApplyBinding, EndpointKeysAndProviderChecks) {
  // Schema properties use the provider's names, so aspectRatio is checked against aspect_ratio,
  // and count against n. The default endpoint deliberately disagrees with itself: its schema fixes
  // resolution to "1K", while its uiSchema also lists "2K", once as an object form and once as a
  // bare string.
  const json endpoints = json::parse(R"([
    {"endpointKey": "default", "requestSchema": {"properties": {
       "aspect_ratio": {"enum": ["1:1", "16:9"]}, "resolution": {"const": "1K"}}},
     "uiSchema": {"fields": [{"key": "resolution", "options": [{"value": "1K"}, "2K"]}]}},
    {"endpointKey": "flare_image_to_image", "requestSchema": {"properties": {"n": {"minimum": 1, "maximum": 4}}}},
    {"endpointKey": "image_to_model_smart_mesh_p2", "requestSchema": {"properties": {
       "pbr": {"const": false}, "texture_quality": {"enum": ["standard"]}}}},
    {"endpointKey": "text_to_model", "requestSchema": {"properties": {"pose_mode": {"enum": [""]},
       "ai_model": {"default": "meshy-5"}}}}
  ])");
  struct Case {
    // The model ID selects the rules. nano_banana_pro is held to the schema's fixed "1K", so "2K"
    // is refused; nano_banana_2_lite follows the uiSchema list, so "2K" passes and "4K" fails. A
    // null aspectRatio counts as not given.
    std::string model;
    // The request's contents select the endpoint. For GPT Image 2.5, media references at the top
    // level or under context both lead to flare_image_to_image, where n runs from 1 to 4: count 4
    // passes and 5 fails. Without references the key is flare_text_to_image, which is not in the
    // list, so the request fails before its count matters.
    json request;
    // Some "ok" rows hold values that contradict the endpoint. With texture false, tripo3d's
    // enablePbr and textureQuality are not held against it, and Meshy's pose "none" matches the
    // empty string in the enum. hdTexture fails under the published default "meshy-5" but passes
    // once aiModel is "latest".
    std::string expected;
  } cases[] = {
      {"nano_banana_pro", plain_request({{"aspectRatio", "16:9"}, {"resolution", "1K"}}), "ok"},
      {"nano_banana_pro", plain_request({{"aspectRatio", "4:5"}}),
       "aspectRatio \"4:5\" is not available in published endpoint default"},
      {"nano_banana_pro", plain_request({{"resolution", "2K"}}), "resolution is fixed by published endpoint default"},
      {"nano_banana_2_lite", plain_request({{"resolution", "4K"}}),
       "resolution \"4K\" is not available in published endpoint default"},
      {"nano_banana_2_lite", plain_request({{"resolution", "2K"}, {"aspectRatio", nullptr}}), "ok"},
      // Pixel art skips every option check.
      {"nano_banana_2",
       json{{"composition", {{"kind", "plain"}}},
            {"outputProfile", "pixel_art"},
            {"modelInputs", {{"resolution", "9K"}}}},
       "ok"},
      {"microsoft_gpt_image_2_5",
       json{{"composition", {{"kind", "plain"}}}, {"mediaReferences", {"r"}}, {"modelInputs", {{"count", 4}}}}, "ok"},
      {"microsoft_gpt_image_2_5",
       json{{"composition", {{"kind", "plain"}}},
            {"context", {{"mediaReferences", {"r"}}}},
            {"modelInputs", {{"count", 5}}}},
       "count is outside published endpoint flare_image_to_image bounds"},
      {"microsoft_gpt_image_2_5", plain_request({{"count", "9"}}),
       "model microsoft_gpt_image_2_5 endpoint flare_text_to_image is not published for binding bind-1"},
      {"tripo3d",
       plain_request({{"inputMode", "image"},
                      {"meshMode", "smart_mesh_p2"},
                      {"texture", false},
                      {"enablePbr", true},
                      {"textureQuality", "detailed"}}),
       "ok"},
      {"meshy", plain_request({{"poseMode", "none"}}), "ok"},
      {"meshy", plain_request({{"hdTexture", true}}),
       "--hd-texture is not supported by the selected Meshy model; omit this legacy option to use the "
       "server-selected current model"},
      {"meshy", plain_request({{"hdTexture", true}, {"aiModel", "latest"}}), "ok"},
      // Unknown families and style-library compositions are only stamped.
      {"blackforestlabs_flux_2_pro", plain_request({{"aspectRatio", "99:1"}}), "ok"},
      {"nano_banana_pro", json{{"composition", {{"kind", "style_library"}}}, {"modelInputs", {{"aspectRatio", "4:5"}}}},
       "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(apply_checked(choice_for(c.model, endpoints), c.request), c.expected) << c.request;

  // A failed check leaves the request as it was.
  json request = plain_request({{"aspectRatio", "4:5"}});
  // The request is passed by reference and stamped in place, so the copy proves that the refused
  // ratio 4:5 left no functionId or bindingId behind.
  const json before = request;
  EXPECT_FALSE(apply_published_binding(choice_for("nano_banana_pro", endpoints), request));
  EXPECT_EQ(request, before);
}

}  // namespace
}  // namespace tandrel::generation
