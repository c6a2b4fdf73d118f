// The option rules of the 3D processing tools: what each command hands to the processing flow,
// and every refusal, one row per rule.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>

#include "generation/three_d_processing.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;
namespace td = args::three_d;

// The request as one compact document (or the error), so a row names everything that is sent.
std::string shown(const Result<ProcessingRequest>& r) {
  // A refusal is shown as its bare message, so accepted and refused rows share one expected
  // column.
  if (!r) return r.error().full();
  // Dumping sorts the members, which is why expected text starts with "endpoint" and ends with
  // "styles". A request without a prompt shows an empty string, not null.
  return json{{"model", r->model},     {"operation", r->operation}, {"endpoint", r->endpoint_key},
              {"options", r->options}, {"prompt", r->prompt},       {"styles", r->style_resources}}
      .dump();
}

// All refusals in the texture table share this message, so a failing row has to be told apart by
// the mode and style count that the test prints.
constexpr const char* kTextureRule =
    "text texture requires a prompt and no images; image mode requires one style resource; multiview requires one to "
    "four ordered style resources and no prompt";

// A prompt is judged after trimming: " \t " fails in text mode just like a missing one, "  mossy
// stone " is sent as "mossy stone", and a lone space is accepted in image mode, where a real
// prompt is refused.
TEST(ThreeDProcessing, TextureModesDecidePromptAndStyleImages) {
  struct Case {
    std::string mode;
    std::optional<std::string> prompt;
    // Order is kept, so "f", "l", "b", "r" come out as given. Five entries are too many, and one
    // blank entry refuses the list even when its length is allowed. Outer spaces survive at this
    // stage, as " s1 " shows; processing_quote_body trims them later.
    std::vector<std::string> styles;
    // Left unset, no enablePbr member is written; true and false are both written out.
    std::optional<bool> pbr;
    std::string expected;
  } cases[] = {
      {"text", " \t ", {}, {}, kTextureRule},
      {"text", std::nullopt, {}, {}, kTextureRule},
      {"text", "stone", {"s1"}, {}, kTextureRule},
      {"text",
       "  mossy stone ",
       {},
       false,
       R"({"endpoint":"retexture","model":"meshy","operation":"3d.texture","options":{"texture":{"enablePbr":false,)"
       R"("styleMode":"text","textureResolution":"2k"}},"prompt":"mossy stone","styles":[]})"},
      {"image", std::nullopt, {}, {}, kTextureRule},
      {"image", std::nullopt, {"s1", "s2"}, {}, kTextureRule},
      {"image", "stone", {"s1"}, {}, kTextureRule},
      {"image",
       " ",
       {" s1 "},
       {},
       R"({"endpoint":"retexture","model":"meshy","operation":"3d.texture","options":)"
       R"({"texture":{"styleMode":"image","textureResolution":"2k"}},"prompt":"",)"
       R"("styles":[" s1 "]})"},
      {"multiview", std::nullopt, {"f", "l", "b", "r", "x"}, {}, kTextureRule},
      {"multiview", std::nullopt, {"f", " ", "b"}, {}, kTextureRule},
      {"multiview", std::nullopt, {}, {}, kTextureRule},
      {"multiview",
       std::nullopt,
       {"f", "l", "b", "r"},
       true,
       R"({"endpoint":"retexture","model":"meshy","operation":"3d.texture","options":{"texture":{"enablePbr":true,)"
       R"("styleMode":"multiview","textureResolution":"2k"}},"prompt":"","styles":["f","l","b","r"]})"},
  };
  for (const Case& c : cases) {
    td::TextureArgs a;
    a.style_mode = c.mode;
    a.prompt = c.prompt;
    a.style_resources = c.styles;
    a.texture_resolution = "2k";
    a.enable_pbr = c.pbr;
    EXPECT_EQ(shown(texture_request(a)), c.expected) << c.mode << " " << c.styles.size();
  }
}

// The operation is 3d.rig for both models, but the endpoint key is "rigging" for meshy and "rig"
// for tripo3d. find_processing_binding matches on that key, so mixing them up would leave a valid
// request without a binding.
TEST(ThreeDProcessing, RigRulesPerModel) {
  struct Case {
    std::function<void(td::RigArgs&)> set;
    std::string expected;
  } cases[] = {
      {[](td::RigArgs& a) { a.model = "meshy"; },
       R"({"endpoint":"rigging","model":"meshy","operation":"3d.rig","options":{"rig":{}},"prompt":"","styles":[]})"},
      {[](td::RigArgs& a) {
         a.model = "meshy";
         a.height_meters = 1.75;
       },
       R"({"endpoint":"rigging","model":"meshy","operation":"3d.rig","options":{"rig":{"heightMeters":1.75}},)"
       R"("prompt":"","styles":[]})"},
      {[](td::RigArgs& a) {
         a.model = "meshy";
         // Setting either Tripo field is enough for a refusal; this row and the next try them one
         // at a time.
         a.spec = "mixamo";
       },
       "Meshy rig does not accept Tripo rig parameters"},
      {[](td::RigArgs& a) {
         a.model = "meshy";
         a.rig_type = "biped";
       },
       "Meshy rig does not accept Tripo rig parameters"},
      {[](td::RigArgs& a) {
         a.model = "meshy";
         // Zero is refused along with negative heights, so the lower bound is strict.
         a.height_meters = 0;
       },
       "height must be finite and positive"},
      {[](td::RigArgs& a) {
         a.model = "meshy";
         a.height_meters = -1;
       },
       "height must be finite and positive"},
      {[](td::RigArgs& a) {
         a.model = "meshy";
         // Infinity is greater than zero, so a check for positive values alone would let it
         // through.
         a.height_meters = std::numeric_limits<double>::infinity();
       },
       "height must be finite and positive"},
      {[](td::RigArgs& a) {
         a.model = "meshy";
         // Every ordered comparison with NaN is false, so a test written as "height <= 0" would
         // not catch it.
         a.height_meters = std::nan("");
       },
       "height must be finite and positive"},
      {[](td::RigArgs& a) { a.model = "tripo3d"; },
       R"({"endpoint":"rig","model":"tripo3d","operation":"3d.rig","options":{"rig":{"modelVersion":"v1.0-20240301",)"
       R"("rigType":"biped","spec":"tripo"}},"prompt":"","styles":[]})"},
      {[](td::RigArgs& a) {
         a.model = "tripo3d";
         // The default rig type follows the version: this one gets "quadruped", while the row
         // above, with no version, gets v1.0-20240301 and "biped". The given spec replaces the
         // default "tripo".
         a.model_version = "v2.5-20260210";
         a.spec = "mixamo";
       },
       R"({"endpoint":"rig","model":"tripo3d","operation":"3d.rig","options":{"rig":{"modelVersion":"v2.5-20260210",)"
       R"("rigType":"quadruped","spec":"mixamo"}},"prompt":"","styles":[]})"},
      {[](td::RigArgs& a) {
         a.model = "tripo3d";
         a.model_version = "v2.5-20260210";
         // "biped" is the default for the other version, but naming it here is refused rather than
         // replaced by an animal type.
         a.rig_type = "biped";
       },
       "Tripo 1.0 requires biped; Tripo 2.5 requires an animal rig type"},
      {[](td::RigArgs& a) {
         a.model = "tripo3d";
         // No version is set, so the 1.0 default applies, and that accepts biped alone.
         a.rig_type = "avian";
       },
       "Tripo 1.0 requires biped; Tripo 2.5 requires an animal rig type"},
      {[](td::RigArgs& a) {
         a.model = "tripo3d";
         a.height_meters = 1.8;
       },
       "Tripo rig does not accept height"},
  };
  for (const Case& c : cases) {
    td::RigArgs a;
    c.set(a);
    EXPECT_EQ(shown(rig_request(a)), c.expected);
  }
}

TEST(ThreeDProcessing, RetopologyAlwaysAsksForTriangles) {
  td::RetopologyArgs a;
  // Only the face count is set; the triangle topology in the expected request is added by
  // retopologize_request.
  a.target_polycount = 4000;
  EXPECT_EQ(shown(retopologize_request(a)),
            R"({"endpoint":"remesh","model":"meshy","operation":"3d.retopologize","options":{"retopologize":)"
            R"({"targetPolycount":4000,"topology":"triangle"}},"prompt":"","styles":[]})");
}

TEST(ThreeDProcessing, ModelResultsAreFoundByTypeOrMime) {
  // Entry "b" qualifies by its MIME type alone. Entry "d" does not, because the type is compared
  // with case. Entry "e" qualifies by type even though its MIME type names an image.
  const json results = json::parse(R"([
    {"id": "a", "type": "image"},
    {"id": "b", "mimeType": "model/gltf-binary"},
    {"id": "c"},
    {"id": "d", "type": "MODEL3D"},
    {"id": "e", "type": "model3d", "mimeType": "image/png"}
  ])");
  EXPECT_EQ(next_model_result(results, 0), 1u);
  // The start index is included in the search. From 2 it passes over "c" and "d" and lands on 4,
  // so a caller can go on from the last hit plus one.
  EXPECT_EQ(next_model_result(results, 2), 4u);
  // A start equal to the array size is a valid way to end the search and finds nothing.
  EXPECT_EQ(next_model_result(results, 5), std::nullopt);
  EXPECT_EQ(next_model_result(json::object(), 0), std::nullopt);
}

// One published binding has to remain: the function's operation, the binding's model and one of
// its endpoints decide, and --binding narrows a choice between several.
TEST(ThreeDProcessing, DiscoveryFindsExactlyOneBinding) {
  // For a meshy rig only b1 and b2 count. b2 has its matching endpoint second in the list, so the
  // whole list is searched; b4 holds an object where a list is needed and is passed over.
  const json directory = json::parse(R"([
    {"id": "f-rig", "operation": "3d.rig", "options": [
      {"bindingId": "b1", "model": {"modelId": "meshy", "executionEndpoints": [{"endpointKey": "rigging"}]}},
      {"bindingId": "b2", "model": {"modelId": "meshy", "executionEndpoints": [{"endpointKey": "x"},
                                                                               {"endpointKey": "rigging"}]}},
      {"bindingId": "b3", "model": {"modelId": "tripo3d", "executionEndpoints": [{"endpointKey": "rig"}]}},
      {"bindingId": "", "model": {"modelId": "meshy", "executionEndpoints": [{"endpointKey": "rigging"}]}},
      {"bindingId": "b4", "model": {"modelId": "meshy", "executionEndpoints": {"endpointKey": "rigging"}}}]},
    {"id": "f-tex", "operation": "3d.texture", "options": [
      {"bindingId": "t1", "model": {"modelId": "meshy", "executionEndpoints": [{"endpointKey": "retexture"}]}}]},
    {"operation": "3d.retopologize", "options": [
      {"bindingId": "r1", "model": {"modelId": "meshy", "executionEndpoints": [{"endpointKey": "remesh"}]}}]}
  ])");
  td::RigArgs meshy;
  meshy.model = "meshy";
  // Dereferencing is fine here because a meshy rig with no other fields is an accepted request in
  // RigRulesPerModel.
  const ProcessingRequest rig = *rig_request(meshy);
  auto shown_binding = [&](const ProcessingRequest& request, std::optional<std::string> binding) {
    auto found = find_processing_binding(directory, request, binding);
    return found ? found->function_id + "/" + found->binding_id : found.error().full();
  };
  EXPECT_EQ(shown_binding(rig, std::nullopt),
            "expected one published meshy 3d.rig binding, found 2; use functions --model3d-processing and --binding");
  // The binding ID is applied before counting, which brings the two candidates down to one.
  EXPECT_EQ(shown_binding(rig, "b2"), "f-rig/b2");
  // b3 exists but belongs to tripo3d. The binding ID narrows the matches and never overrides the
  // model, so the count is 0.
  EXPECT_EQ(shown_binding(rig, "b3"),
            "expected one published meshy 3d.rig binding, found 0; use functions --model3d-processing and --binding");
  td::RigArgs tripo;
  tripo.model = "tripo3d";
  EXPECT_EQ(shown_binding(*rig_request(tripo), std::nullopt), "f-rig/b3");
  td::RetopologyArgs retopology;
  retopology.target_polycount = 100;
  // r1 matches, but its function entry has no ID. That gets its own message instead of being
  // counted as no match.
  EXPECT_EQ(shown_binding(*retopologize_request(retopology), std::nullopt), "function missing ID");
  EXPECT_EQ(find_processing_binding(json::object(), rig, std::nullopt).error().full(),
            "invalid 3D processing directory");
}

TEST(ThreeDProcessing, QuoteBodyCarriesTheModelThenTheStyleImages) {
  td::TextureArgs a;
  a.style_mode = "multiview";
  // The padded style ID here and the padded model ID below both come out trimmed in the body.
  a.style_resources = {" s1 ", "s2"};
  a.texture_resolution = "4k";
  // The reference count is the model plus its style images, here 1 + 2 = 3. The model comes first
  // and the styles follow in their given order. Comparing parsed JSON ignores member order but not
  // array order.
  const json body = processing_quote_body(*texture_request(a), {"f-tex", "t1"}, " m-1 ");
  EXPECT_EQ(body, json::parse(R"({
    "schemaVersion": "fenhollow.generation_request.v1", "operation": "3d.texture", "modelId": "meshy",
    "functionId": "f-tex", "bindingId": "t1", "composition": {"kind": "plain"},
    "modelInputs": {"model3dOperation": {"texture": {"styleMode": "multiview", "textureResolution": "4k"}}},
    "mediaReferenceCount": 3,
    "mediaReferences": [{"kind": "model", "resourceId": "m-1"}, {"kind": "image", "resourceId": "s1"},
                        {"kind": "image", "resourceId": "s2"}]})"));
}

}  // namespace
}  // namespace tandrel::generation
