// The built-in image model snapshot, its record form, the technical listing and the binding IDs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "generation/model_catalog.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;

// The pointer refers into the model's own controls, so it is valid only while that model lives. A
// missing key gives nullptr.
const ModelControl* find_control(const BuiltinModel& model, std::string_view key) {
  for (const ModelControl& c : model.controls) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

TEST(BuiltinModels, SnapshotOrderAndLookup) {
  const std::vector<BuiltinModel> models = builtin_image_models();
  // The count is asserted first because the fixed indexes below, up to 16, would otherwise read
  // past the end.
  ASSERT_EQ(models.size(), 17u);
  EXPECT_EQ(models[0].model_id, "microsoft_gpt_image_2_5");
  EXPECT_EQ(models[5].model_id, "nano_banana_pro");
  EXPECT_EQ(models[16].model_id, "midjourney_v8_1");
  for (const BuiltinModel& m : models) {
    EXPECT_EQ(m.style_library_reference_reservation, 2u) << m.model_id;
    ASSERT_FALSE(m.controls.empty()) << m.model_id;
    // Ratio is the last control of every built-in model, which is why back() finds it; the
    // assertion above guards against an empty list.
    const ModelControl& ratio = m.controls.back();
    EXPECT_EQ(ratio.key, "ratio") << m.model_id;
    EXPECT_EQ(ratio.request_key, "aspectRatio") << m.model_id;
    EXPECT_EQ(ratio.default_value, "1:1") << m.model_id;
    for (const ModelOption& o : ratio.options) EXPECT_EQ(o.label, o.value);
  }

  // Lookup trims surrounding white space but compares case exactly, so "Nano_Banana_Pro" finds
  // nothing.
  auto found = find_builtin_model("  nano_banana_pro\t");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->max_input_reference_images, 14u);
  EXPECT_FALSE(find_builtin_model("Nano_Banana_Pro").has_value());
  EXPECT_FALSE(find_builtin_model("").has_value());

  // The looked-up model is a temporary that lives until the end of the full expression, so the
  // pointer from find_control may be used here but must not be stored.
  EXPECT_EQ(find_control(*find_builtin_model("nano_banana_2"), "resolution")->default_value, "0.5K");
  // The _sunburst and _flare IDs have a mode control like the family's, each with its own name as
  // the default; GPT Image 2 has no such control.
  EXPECT_EQ(find_control(*find_builtin_model("microsoft_gpt_image_2_5_sunburst"), "mode")->default_value, "sunburst");
  EXPECT_EQ(find_control(*find_builtin_model("microsoft_gpt_image_2_5_flare"), "mode")->default_value, "flare");
  EXPECT_EQ(find_control(*find_builtin_model("microsoft_gpt_image_2"), "mode"), nullptr);
  EXPECT_EQ(find_control(*find_builtin_model("midjourney_v7"), "quality")->default_value, "standard");
  EXPECT_EQ(find_builtin_model("blackforestlabs_flux_11_pro")->max_input_reference_images, 1u);
  EXPECT_EQ(find_builtin_model("volces_seedream_5_pro")->controls.back().options.size(), 8u);
}

TEST(BuiltinModels, RecordFormLeavesOutEmptyMembers) {
  const json nano = builtin_model_to_json(*find_builtin_model("nano_banana"));
  EXPECT_EQ(nano["fixedSettings"], json({{"resolution", "1K"}}));
  EXPECT_FALSE(builtin_model_to_json(*find_builtin_model("nano_banana_pro")).contains("fixedSettings"));

  // Only the two single-option controls carry `disabled`, and then as true.
  for (const BuiltinModel& m : builtin_image_models()) {
    // The flag is written only when true, so readers of the record must treat a missing `disabled`
    // as false.
    const json record = builtin_model_to_json(m);
    for (const json& control : record.at("controls")) {
      const bool single = m.model_id == "nano_banana_2_lite" || m.model_id == "qwen_image";
      if (single && control["key"] == "resolution") {
        EXPECT_EQ(control["disabled"], true) << m.model_id;
      } else {
        EXPECT_FALSE(control.contains("disabled")) << m.model_id;
      }
    }
  }

  const json pro = builtin_model_to_json(*find_builtin_model("nano_banana_pro"));
  // Keys are dumped in sorted order, so "controls" comes first.
  EXPECT_EQ(pro.dump().substr(0, 12), R"({"controls":)");
  const json& ratio = pro["controls"][1];
  // In sorted order `disabled` would stand between default_value and key, so this prefix also
  // shows that it is absent.
  EXPECT_EQ(ratio.dump().rfind(R"({"default_value":"1:1","key":"ratio","options":[{"label":"1:1","value":"1:1"},)", 0),
            0u);
  EXPECT_EQ(ratio["request_key"], "aspectRatio");

  // Empty controls and fixed settings are left out of the record altogether, whereas a control
  // that exists keeps its options member even when the list is empty, as the next model shows.
  BuiltinModel bare{"m", "M", 3, 2, {}, {}};
  EXPECT_EQ(builtin_model_to_json(bare), json::parse(R"({"modelId": "m", "modelName": "M",
      "maxInputReferenceImages": 3, "styleLibraryReferenceReservation": 2})"));
  BuiltinModel empty_options{"m", "M", 0, 2, {ModelControl{"k", "rk", "", {}, false}}, {}};
  EXPECT_EQ(builtin_model_to_json(empty_options)["controls"][0]["options"], json::array());
}

TEST(BuiltinModels, TechnicalRowsFilterByKindAndCarrySettings) {
  const json directory = json::parse(R"([{"modelId": "qwen_image", "modelType": "image"}, {"modelType": "video"},
      {"modelId": "zz", "modelType": "image", "settings": 1}, "junk"])");
  // The cursor is taken by reference and moves past each row returned, so repeated calls walk the
  // directory. Resetting it would start again from the first row.
  std::size_t cursor = 0;
  auto first = next_model_of_type(directory, cursor, "image");
  ASSERT_TRUE(first.has_value());
  // This row came without settings, so the record of the matching built-in model is filled in.
  EXPECT_EQ((*first)["settings"]["modelId"], "qwen_image");
  auto second = next_model_of_type(directory, cursor, "image");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["settings"], 1);  // no snapshot entry: left as received
  // Only the string "junk" is left, and a row that is not an object is passed over without an
  // error.
  EXPECT_FALSE(next_model_of_type(directory, cursor, "image").has_value());
}

TEST(ModelUtilities, BindingIds) {
  // Variant suffixes fold into the family ID under which bindings are published; an ID without
  // such a variant comes back unchanged.
  EXPECT_EQ(binding_model_id("microsoft_gpt_image_2_5_sunburst"), "microsoft_gpt_image_2_5");
  EXPECT_EQ(binding_model_id("meshy_multi_image_to_3d"), "meshy");
  EXPECT_EQ(binding_model_id("tripo3d_image_to_model"), "tripo3d");
  EXPECT_EQ(binding_model_id("nano_banana"), "nano_banana");
}

}  // namespace
}  // namespace tandrel::generation
