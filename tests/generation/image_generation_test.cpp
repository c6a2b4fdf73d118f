// The pieces of image generation that read the published binding: which endpoint's defaults apply,
// which controls take them, and the source of a post-processing run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "generation/image_generation.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;

// A binding model whose every endpoint publishes its own key as the aspect-ratio default.
json binding_model(const std::string& model_id) {
  json endpoints = json::array();
  for (const char* key :
       {"default", "text_to_image", "image_to_image", "flare_text_to_image", "sunburst_image_to_image"}) {
    json fields =
        json::array({json{{"key", "quality"}, {"default", 3}}, json{{"key", "aspect_ratio"}, {"default", key}},
                     json{{"key", "aspect_ratio"}, {"default", "second field"}}});
    endpoints.push_back(json{{"endpointKey", key}, {"uiSchema", json{{"fields", fields}}}});
  }
  return {{"modelId", model_id}, {"executionEndpoints", endpoints}};
}

TEST(EndpointDefaults, TheEndpointFollowsModelModeAndReferences) {
  struct Case {
    std::string model;
    std::string mode;
    bool references;
    std::string endpoint;
  };
  const Case cases[] = {
      {"microsoft_gpt_image_2_5", "flare", false, "flare_text_to_image"},
      {"microsoft_gpt_image_2_5", " SunBurst ", true, "sunburst_image_to_image"},
      {"microsoft_gpt_image_2", "flare", false, "text_to_image"},
      {"volces_seedream_5_pro", "flare", true, "image_to_image"},
      {"nano_banana_pro", "sunburst", true, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + c.mode);
    const json defaults = endpoint_defaults(binding_model(c.model), c.mode, c.references);
    // The first matching field counts, and a default that is not a text is skipped.
    EXPECT_EQ(defaults, (json{{"ratio", c.endpoint}}));
  }
  EXPECT_EQ(endpoint_defaults(binding_model("microsoft_gpt_image_2_5"), "sunburst", false), json::object());
  EXPECT_EQ(endpoint_defaults(json{{"modelId", "nano_banana_pro"}}, "flare", false), json::object());
}

TEST(EndpointDefaults, OnlyEnabledControlsTakeThem) {
  const json defaults = {{"resolution", "2K"}, {"ratio", "3:4"}};
  const BuiltinModel lite = find_builtin_model("nano_banana_2_lite").value();  // resolution is disabled
  EXPECT_EQ(endpoint_default_for_control(lite.controls, defaults, "resolution"), std::nullopt);
  EXPECT_EQ(endpoint_default_for_control(lite.controls, defaults, "ratio"), std::optional<std::string>("3:4"));
  EXPECT_EQ(endpoint_default_for_control(lite.controls, defaults, "quality"), std::nullopt);
}

TEST(PostProcessSource, ResourceIdBeforeIdAndNeverBlank) {
  EXPECT_EQ(post_process_source_id(json{{"resourceId", "r"}, {"id", "i"}}), std::optional<std::string>("r"));
  EXPECT_EQ(post_process_source_id(json{{"resourceId", ""}, {"id", "i"}}), std::optional<std::string>("i"));
  EXPECT_EQ(post_process_source_id(json{{"resourceId", 5}}), std::nullopt);
}

}  // namespace
}  // namespace tandrel::generation
