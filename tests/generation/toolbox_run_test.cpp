// A toolbox plan checked against its template before anything is uploaded or paid: the contract,
// the model, prompt, style-library and slot policies, the control policies and the video
// settings, each refusal with its own message.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

#include "generation/toolbox_run.hpp"
#include "generation/video_options.hpp"
#include "local/image_codec.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// plan_for makes a plan that this template accepts as it stands, so a row needs only the change it
// is about. "face" has no required member and thereby counts as required; "pose" is optional.
json image_template() {
  return json::parse(R"({
    "id": "t1", "outputType": "image", "contractFingerprint": "fp", "published": true,
    "modelPolicy": {"mode": "fixed", "defaultModelId": "nano_banana_pro"},
    "promptPolicy": {"mode": "optional", "maxLength": 10},
    "styleLibraryPolicy": {"mode": "optional", "maxSelections": 2},
    "aspectRatioPolicy": {"mode": "fixed", "defaultValue": "16:9"},
    "resolutionPolicy": {"mode": "editable", "defaultValue": "2K"},
    "referenceSlots": [{"key": "face", "kind": "image"}, {"key": "pose", "kind": "image", "required": false}]})");
}

// The prompt, style and aspect ratio policies come from the image template, including the fixed
// 16:9 that the last test expects.
json video_template() {
  json t = image_template();
  t["outputType"] = "video";
  t["modelPolicy"] = {{"mode", "open"}, {"defaultModelId", "volces_seedance_2_0"}};
  // This replaces the whole policy, so the "2K" default of the image template does not carry over.
  t["resolutionPolicy"] = {{"mode", "editable"}};
  t["videoSettings"] = {{"durationSeconds", 5}, {"generateAudio", false}};
  // With no slots, the plan needs no references to pass.
  t["referenceSlots"] = json::array();
  return t;
}

ToolboxPlan plan_for(const json& t) {
  ToolboxPlan plan;
  plan.schema_version = "tandrel.toolbox-plan.v1";
  plan.template_id = "t1";
  plan.contract_fingerprint = "fp";
  plan.output_type = t.value("outputType", "image");
  // Taking the template's own default model satisfies both the fixed and the open model policy.
  plan.model_id = t["modelPolicy"]["defaultModelId"];
  // The outer spaces are there to be trimmed; SlotsInTemplateOrder expects "a hero".
  plan.prompt = " a hero ";
  // The video template has no slots, and a "face" entry there would be refused as an unknown
  // reference slot.
  if (plan.output_type == "image") plan.references = {{"face", Slot{"res-1", std::nullopt, true}}};
  return plan;
}

// A run's checks in their order, without the canvas target and the binding that come between.
struct Checked {
  std::string operation;
  PlanInputs inputs;
  json model_inputs;
};

// The first failing step returns its error and the later ones do not run. Rows that target a late
// check must therefore keep the earlier ones satisfied.
Result<Checked> check_plan(const ToolboxPlan& plan, const json& t, const fs::path& plan_path) {
  Checked c;
  // The operation follows from the output type, "image.generate" or "video.generate", and is
  // needed by plan_model_inputs below.
  TRY_ASSIGN(c.operation, check_plan_contract(plan, t));
  // The plan's path is passed along because relative slot files are looked up from the plan's
  // directory.
  TRY_ASSIGN(c.inputs, check_plan_policies(plan, t, plan_path));
  TRY_ASSIGN(c.model_inputs, plan_model_inputs(plan, t, c.operation));
  return c;
}

struct Case {
  const char* name;
  // A row may change either side or both. Changing only one is how a mismatch between plan and
  // template is made.
  std::function<void(json& t, ToolboxPlan& p)> change;
  std::string message;  // empty: accepted
};

void run_cases(const std::vector<Case>& cases, const json& base, const fs::path& plan_path) {
  for (const Case& c : cases) {
    json t = base;
    // The plan is built from the unchanged base, not from t. Otherwise it would follow the
    // template, and rows such as "output type differs" could not produce a difference.
    ToolboxPlan p = plan_for(base);
    c.change(t, p);
    Result<Checked> checked = check_plan(p, t, plan_path);
    if (c.message.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on an accepted result.
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().full();
    } else {
      // In this helper a failed assertion returns from run_cases, not from the test. The remaining
      // rows are skipped, but the calling test carries on.
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().full(), c.message) << c.name;
    }
  }
}

// In the prompt limit rows, "héros à 10" has 10 characters but 12 bytes in UTF-8. It passes the
// limit of 10, which a byte count would refuse, and fails when the limit is lowered to 9.
TEST(ToolboxRunChecks, ContractModelPromptAndStylePolicies) {
  // An unpublished template, a moved fingerprint and a blank one share this message; the row's
  // name tells them apart.
  const std::string changed =
      "template contract changed or unpublished; export and review a new plan before submitting";
  run_cases(
      {
          {"no published member", [](json& t, ToolboxPlan&) { t.erase("published"); }, ""},
          {"unpublished", [](json& t, ToolboxPlan&) { t["published"] = false; }, changed},
          {"fingerprint moved", [](json& t, ToolboxPlan&) { t["contractFingerprint"] = "fp2"; }, changed},
          {"blank plan fingerprint",
           [](json& t, ToolboxPlan& p) {
             // Both sides are blank and therefore equal, so the refusal shows that matching
             // fingerprints are not enough.
             t["contractFingerprint"] = " ";
             p.contract_fingerprint = " ";
           },
           changed},
          {"output type", [](json& t, ToolboxPlan&) { t.erase("outputType"); }, ""},
          {"output type differs", [](json& t, ToolboxPlan&) { t["outputType"] = "video"; },
           "plan output type differs from published template"},
          {"audio output",
           [](json& t, ToolboxPlan& p) {
             // Both sides must change, or the check for differing output types would refuse the
             // row first.
             t["outputType"] = "audio";
             p.output_type = "audio";
           },
           "unsupported output type"},
          {"fixed model overridden", [](json&, ToolboxPlan& p) { p.model_id = "nano_banana_2"; },
           "template fixes its model; do not override modelId"},
          {"open model",
           [](json& t, ToolboxPlan& p) { t["modelPolicy"]["mode"] = "open", p.model_id = "nano_banana_2"; }, ""},
          {"prompt disabled", [](json& t, ToolboxPlan&) { t["promptPolicy"]["mode"] = "disabled"; },
           "template disables user prompts"},
          {"prompt required",
           [](json& t, ToolboxPlan& p) {
             t["promptPolicy"]["mode"] = "required";
             // Spaces are trimmed before the prompt is tested, so this counts as no prompt.
             p.prompt = "   ";
           },
           "template requires a prompt"},
          // Characters, not bytes, and after trimming.
          {"prompt at limit", [](json&, ToolboxPlan& p) { p.prompt = "  héros à 10  "; }, ""},
          {"prompt over limit",
           [](json& t, ToolboxPlan& p) { t["promptPolicy"]["maxLength"] = 9, p.prompt = "héros à 10"; },
           "prompt exceeds template limit"},
          {"no prompt limit",
           [](json& t, ToolboxPlan& p) {
             // A maximum of 0 means no limit: this prompt has 5 + 50 = 55 characters and passes.
             t["promptPolicy"]["maxLength"] = 0, p.prompt = "long " + std::string(50, 'x');
           },
           ""},
          {"blank style item",
           [](json&, ToolboxPlan& p) {
             p.style_item_ids = {"s1", " "};
           },
           "blank or duplicate style item ID"},
          {"duplicate style item",
           [](json&, ToolboxPlan& p) {
             p.style_item_ids = {"s1", "s1"};
           },
           "blank or duplicate style item ID"},
          {"too many style items",
           [](json&, ToolboxPlan& p) {
             // Three distinct items against the template's maximum of 2, so only the count is at
             // fault.
             p.style_item_ids = {"a", "b", "c"};
           },
           "style item selections violate template policy"},
          {"style disabled",
           [](json& t, ToolboxPlan& p) {
             // Replacing the whole policy also drops the maximum of 2, which leaves the mode alone
             // to refuse a single item.
             t["styleLibraryPolicy"] = {{"mode", "disabled"}};
             p.style_item_ids = {"a"};
           },
           "style item selections violate template policy"},
          // A missing or zero minimum still asks for one item.
          {"style required, none",
           [](json& t, ToolboxPlan&) {
             t["styleLibraryPolicy"] = {{"mode", "required"}, {"minSelections", 0}};
           },
           "style item selections violate template policy"},
          {"style required, one",
           [](json& t, ToolboxPlan& p) {
             // The policy has no maximum here, and one item is accepted.
             t["styleLibraryPolicy"] = {{"mode", "required"}, {"minSelections", 0}};
             p.style_item_ids = {"a"};
           },
           ""},
      },
      image_template(), "plan.json");
}

TEST(ToolboxRunChecks, SlotsInTemplateOrder) {
  test::TempDir dir;
  // A 2 by 3 image with four bytes per pixel needs 2 * 3 * 4 = 24 bytes.
  const auto png = *local::encode_png(local::RgbaImage(2, 3, std::vector<uint8_t>(24, 9)));
  // The image goes below the plan's directory, so "img/a.png" resolves only when it is looked up
  // from there and not from the working directory.
  fs::create_directories(dir / "plans" / "img");
  test::write_file(dir / "plans" / "img" / "a.png", std::string(png.begin(), png.end()));
  test::write_file(dir / "abs.png", std::string(png.begin(), png.end()));
  test::write_file(dir / "plans" / "notes.txt", "not an image");
  // No file is written at this path; only its directory matters to the checks.
  const fs::path plan_path = dir / "plans" / "p.json";
  const std::string abs = (dir / "abs.png").string();

  run_cases(
      {
          {"unknown slot in the plan",
           [](json&, ToolboxPlan& p) {
             // A plan may not bring keys the template lacks, even when all of the template's own
             // slots are filled.
             p.references.push_back({"hat", Slot{"r"}});
           },
           "unknown reference slot hat"},
          {"slot without a key",
           [](json& t, ToolboxPlan&) {
             // The slot is added to the template alone, as a check of the template's own data.
             t["referenceSlots"].push_back({{"kind", "image"}});
           },
           "slot has no key"},
          {"slot of another kind", [](json& t, ToolboxPlan&) { t["referenceSlots"][1]["kind"] = "video"; },
           "unsupported slot kind"},
          // No `required` member means required; the plan's own `required` is not what counts.
          {"required slot empty",
           [](json&, ToolboxPlan& p) {
             p.references = {{"face", Slot{std::nullopt, std::nullopt, false}}};
           },
           "required reference slot face is empty"},
          {"optional slot empty", [](json& t, ToolboxPlan&) { t["referenceSlots"][0]["required"] = false; }, ""},
          {"both given", [](json&, ToolboxPlan& p) { p.references[0].second.file = "img/a.png"; },
           "slot face must use resourceId or file, not both"},
          {"blank resource", [](json&, ToolboxPlan& p) { p.references[0].second.resource_id = " "; },
           "blank resource ID in slot face"},
          {"file beside the plan",
           [](json&, ToolboxPlan& p) {
             // The whole list is replaced so that the resource ID goes away; the row "both given"
             // keeps it and is refused.
             p.references = {{"face", Slot{std::nullopt, "img/a.png"}}};
           },
           ""},
          {"absolute file",
           [abs](json&, ToolboxPlan& p) {
             p.references = {{"face", Slot{std::nullopt, abs}}};
           },
           ""},
          {"file that is no image",
           [](json&, ToolboxPlan& p) {
             // The file exists and can be opened, so the refusal comes from its content. The
             // message names the resolved path, not the relative one from the plan.
             p.references = {{"face", Slot{std::nullopt, "notes.txt"}}};
           },
           "image file is not a readable image: " + (dir / "plans" / "notes.txt").string()},
      },
      image_template(), plan_path);

  ToolboxPlan plan = plan_for(image_template());
  // The plan lists "pose" before "face", but the checked slots below come out in the template's
  // order, "face" first.
  plan.references = {{"pose", Slot{"res-2"}}, {"face", Slot{std::nullopt, "img/a.png"}}};
  Result<Checked> checked = check_plan(plan, image_template(), plan_path);
  ASSERT_TRUE(checked.ok()) << checked.error().full();
  ASSERT_EQ(checked->inputs.slots.size(), 2u);
  EXPECT_EQ(checked->inputs.slots[0].first, "face");
  // The relative file has been joined to the plan's directory, so later steps do not need the
  // plan's path to find it.
  EXPECT_EQ(checked->inputs.slots[0].second,
            (delivery::ReferenceInput{delivery::ReferenceKind::File, (dir / "plans" / "img" / "a.png").string()}));
  EXPECT_EQ(checked->inputs.slots[1].second, (delivery::ReferenceInput{delivery::ReferenceKind::Resource, "res-2"}));
  EXPECT_EQ(checked->inputs.prompt, "a hero");
  EXPECT_EQ(checked->operation, "image.generate");
}

TEST(ToolboxRunChecks, ControlPolicies) {
  struct ControlCase {
    json policy;
    std::optional<std::string> user;
    // Empty has two uses: no value at all when the row is accepted, and not looked at when the row
    // has a message.
    std::optional<std::string> expected;
    std::string message;
  };
  // A fixed policy refuses a different value but accepts its own repeated. A hidden one drops the
  // user's "1:1" without an error, so the caller gets no hint. An editable one lets the user's
  // value win over the default. Without a mode, the default still applies.
  const std::vector<ControlCase> cases = {
      {{{"mode", "fixed"}, {"defaultValue", "16:9"}},
       "1:1",
       std::nullopt,
       "aspectRatioPolicy does not allow overriding 16:9"},
      {{{"mode", "fixed"}, {"defaultValue", "16:9"}}, "16:9", "16:9", ""},
      {{{"mode", "fixed"}, {"defaultValue", "16:9"}}, std::nullopt, "16:9", ""},
      {{{"mode", "hidden"}}, "1:1", std::nullopt, ""},
      {{{"mode", "hidden"}, {"defaultValue", ""}}, "1:1", std::nullopt, ""},
      {{{"mode", "editable"}, {"defaultValue", "16:9"}}, "1:1", "1:1", ""},
      {{{"defaultValue", "16:9"}}, std::nullopt, "16:9", ""},
      {json::object(), std::nullopt, std::nullopt, ""},
  };
  for (const ControlCase& c : cases) {
    // The template holds nothing but this policy; it is looked up by the name passed in, which
    // also appears in the error message.
    const json t = {{"aspectRatioPolicy", c.policy}};
    auto resolved = resolve_template_control(t, "aspectRatioPolicy", c.user);
    if (!c.message.empty()) {
      ASSERT_FALSE(resolved.ok()) << c.policy;
      EXPECT_EQ(resolved.error().full(), c.message);
    } else {
      ASSERT_TRUE(resolved.ok()) << resolved.error().full();
      EXPECT_EQ(*resolved, c.expected) << c.policy;
    }
  }

  // The resolved controls reach the model's rules, which refuse what the model cannot do.
  ToolboxPlan plan = plan_for(image_template());
  // The resolution policy is editable with "2K" as its default, so "4K" replaces it.
  plan.controls.resolution = "4K";
  Result<Checked> checked = check_plan(plan, image_template(), "plan.json");
  ASSERT_TRUE(checked.ok()) << checked.error().full();
  // The aspect ratio comes from the fixed policy, and a count of 1 is added although neither the
  // plan nor the template names one.
  EXPECT_EQ(checked->model_inputs, json::parse(R"({"aspectRatio": "16:9", "count": 1, "resolution": "4K"})"));
  // The editable policy lets "3K" through as it did "4K", so the refusal comes from the model's
  // own rules.
  plan.controls.resolution = "3K";
  EXPECT_FALSE(check_plan(plan, image_template(), "plan.json").ok());
}

TEST(ToolboxRunChecks, ImageAndVideoControls) {
  run_cases(
      {
          {"video control on an image", [](json&, ToolboxPlan& p) { p.controls.generate_audio = false; },
           "video controls are invalid for image templates"},
          {"model outside the snapshot",
           [](json& t, ToolboxPlan& p) {
             // The mode must be open, or the changed model would be refused earlier as an override
             // of the fixed one.
             t["modelPolicy"]["mode"] = "open";
             p.model_id = "volces_seedance_2_0";
           },
           "unsupported image model"},
      },
      image_template(), "plan.json");

  VideoOptions long_video;
  long_video.duration_seconds = 99;
  // The message is taken from the validator itself, so the last row of the table follows any
  // change in its wording. This relies on 99 seconds being refused for this model.
  const std::string too_long = validate_video_options("volces_seedance_2_0", long_video).error().full();
  // The oversized duration in these rows, 4294967296, is 2^32, one more than an unsigned 32-bit
  // number can hold. It has to be refused, since a plain narrowing would turn it into 0.
  run_cases(
      {
          {"image control on a video", [](json&, ToolboxPlan& p) { p.controls.quality = "high"; },
           "image controls are invalid for video templates"},
          {"duration too large for the template",
           [](json& t, ToolboxPlan&) { t["videoSettings"]["durationSeconds"] = 4294967296; },
           "out of range integral type conversion attempted"},
          {"fixed duration overridden",
           [](json& t, ToolboxPlan& p) {
             t["videoSettings"]["durationMode"] = "fixed";
             // The template's duration is 5. Naming 10 is an override, while the next row repeats
             // 5 and passes.
             p.controls.duration_seconds = 10;
           },
           "template fixes video duration"},
          {"fixed duration repeated",
           [](json& t, ToolboxPlan& p) {
             t["videoSettings"]["durationMode"] = "fixed";
             p.controls.duration_seconds = 5;
           },
           ""},
          {"fixed duration without one",
           [](json& t, ToolboxPlan& p) {
             // The settings are replaced, so the fixed duration has no value. The plan's 5 has
             // nothing to equal and is refused.
             t["videoSettings"] = {{"durationMode", "fixed"}};
             p.controls.duration_seconds = 5;
           },
           "template fixes video duration"},
          {"fixed audio overridden",
           [](json& t, ToolboxPlan& p) {
             t["videoSettings"]["audioMode"] = "fixed";
             p.controls.generate_audio = true;
           },
           "template fixes audio setting"},
          {"fixed audio without a boolean",
           [](json& t, ToolboxPlan& p) {
             // The text "no" is not read as false, so the plan's false does not match it.
             t["videoSettings"] = {{"audioMode", "fixed"}, {"generateAudio", "no"}};
             p.controls.generate_audio = false;
           },
           "template fixes audio setting"},
          {"the model's own rules", [](json&, ToolboxPlan& p) { p.controls.duration_seconds = 99; }, too_long},
      },
      video_template(), "plan.json");

  // The template's settings fill what the plan leaves out.
  ToolboxPlan plan = plan_for(video_template());
  json t = video_template();
  // Both values differ from those of video_template, 5 and false, so the 8 and true expected below
  // must have come from this template.
  t["videoSettings"] = {{"durationSeconds", 8}, {"generateAudio", true}};
  Result<Checked> checked = check_plan(plan, t, "plan.json");
  ASSERT_TRUE(checked.ok()) << checked.error().full();
  EXPECT_EQ(checked->operation, "video.generate");
  // The model for the binding comes from the plan alone; the template is not consulted.
  EXPECT_EQ(plan_binding_model(plan), "volces_seedance_2_0");
  EXPECT_EQ(checked->model_inputs["durationSeconds"], 8);
  EXPECT_EQ(checked->model_inputs["generateAudio"], true);
  EXPECT_EQ(checked->model_inputs["aspectRatio"], "16:9");
}

}  // namespace
}  // namespace tandrel::generation
