// The toolbox plan file: built from a template, and read back strictly.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "common/os_error.hpp"
#include "generation/toolbox.hpp"
#include "support/temp_dir.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;

// The template holds more than a plan may carry (fps, the preset reference list, "secret"), so the
// tests can check what is dropped as well as what is kept.
json video_template() {
  return json::parse(R"({
    "id": "t1", "name": "Hero", "outputType": "video", "contractFingerprint": " fp ",
    "modelPolicy": {"defaultModelId": "volces_seedance_2_0"},
    "aspectRatioPolicy": {"defaultValue": "16:9"}, "resolutionPolicy": {"defaultValue": ""},
    "videoSettings": {"durationSeconds": 5, "generateAudio": false, "fps": 24},
    "referenceSlots": [{"key": "face", "kind": "image"}, {"key": "pose", "kind": "image", "required": false}],
    "presetReferences": [1, 2, 3], "secret": "not public"})");
}

TEST(ToolboxPlan, BuiltFromTheTemplateAndReadBack) {
  Result<json> plan = build_toolbox_plan(video_template());
  ASSERT_TRUE(plan.ok()) << plan.error().full();
  EXPECT_EQ((*plan)["schemaVersion"], "tandrel.toolbox-plan.v1");
  // The fingerprint is copied with its spaces. The blank check in TemplateChecksInOrder refuses
  // one made only of spaces but does not trim others.
  EXPECT_EQ((*plan)["contractFingerprint"], " fp ");
  EXPECT_EQ((*plan)["modelId"], "volces_seedance_2_0");
  EXPECT_EQ((*plan)["controls"],
            json::parse(R"({"aspectRatio": "16:9", "durationSeconds": 5, "generateAudio": false})"));
  // "face" has no required member in the template and becomes required in the plan; only an
  // explicit false makes a slot optional.
  EXPECT_EQ((*plan)["references"], json::parse(R"({"face": {"file": null, "required": true, "resourceId": null},
                                                   "pose": {"file": null, "required": false, "resourceId": null}})"));
  // Preset references are reduced to their number; the list itself must not appear in the plan.
  EXPECT_EQ((*plan)["contract"]["presetReferenceCount"], 3);
  EXPECT_FALSE((*plan)["contract"].contains("secret"));
  EXPECT_FALSE((*plan)["contract"].contains("presetReferences"));

  // The plan goes through its text form, so this covers the encoder and the strict reader
  // together.
  Result<ToolboxPlan> read = decode_toolbox_plan(encode_toolbox_plan(*plan));
  ASSERT_TRUE(read.ok()) << read.error().full();
  EXPECT_EQ(read->template_id, "t1");
  EXPECT_EQ(read->output_type, "video");
  // The size is asserted first because the next lines index into the list.
  ASSERT_EQ(read->references.size(), 2u);
  EXPECT_EQ(read->references[1].first, "pose");
  EXPECT_FALSE(read->references[1].second.required);
  EXPECT_EQ(read->controls.duration_seconds, 5u);
  EXPECT_EQ(read->controls.generate_audio, false);
  EXPECT_FALSE(read->controls.resolution.has_value());

  // An image template never carries the video settings.
  json image = video_template();
  // The video settings stay in the template, so their absence from the controls comes from the
  // output type alone.
  image["outputType"] = "image";
  EXPECT_EQ((*build_toolbox_plan(image))["controls"], json::parse(R"({"aspectRatio": "16:9"})"));
  // A missing output type is taken as image, not refused.
  image.erase("outputType");
  EXPECT_EQ((*build_toolbox_plan(image))["outputType"], "image");
}

TEST(ToolboxPlan, TemplateChecksInOrder) {
  struct Case {
    const char* pointer;
    json value;
    const char* message;
  } cases[] = {
      {"/contractFingerprint", "  ", "template has no contract fingerprint"},
      {"/published", false, "template is not published"},
      {"/outputType", "audio", "unsupported template output type: audio"},
      {"/modelPolicy/defaultModelId", "", "template has no default model"},
      {"/referenceSlots/1/key", "", "template slot has no key"},
      {"/referenceSlots/1/kind", "video", "unsupported template slot kind"},
      {"/referenceSlots/1/key", "face", "duplicate template slot key"},
  };
  // Each row starts from a fresh valid template and changes one value, so no earlier change can
  // cause the refusal.
  for (const Case& c : cases) {
    json t = video_template();
    // A non-const json pointer lookup creates a missing member, which is how the row for
    // "/published" adds one that the template lacks.
    t[json::json_pointer(c.pointer)] = c.value;
    Result<json> plan = build_toolbox_plan(t);
    ASSERT_FALSE(plan.ok()) << c.pointer;
    EXPECT_EQ(plan.error().full(), c.message) << c.pointer;
  }
  json published_text = video_template();
  // Only a boolean false marks a template as unpublished; text such as "no" does not.
  published_text["published"] = "no";
  EXPECT_TRUE(build_toolbox_plan(published_text).ok());
}

TEST(ToolboxPlan, ReadersAreStrict) {
  const json plan = *build_toolbox_plan(video_template());
  struct Case {
    std::function<void(json&)> change;
    std::string message;
  } cases[] = {
      {[](json& p) { p["schemaVersion"] = "tandrel.toolbox-plan.v2"; }, "unsupported toolbox plan schema"},
      {[](json& p) { p["extra"] = 1; },
       "unknown field `extra`, expected one of `schemaVersion`, `templateId`, "
       "`contractFingerprint`, `outputType`, `modelId`, `prompt`, `styleItemIds`, "
       "`references`, `controls`, `contract`"},
      {[](json& p) { p["templateId"] = 7; }, "invalid type: integer `7`, expected a string"},
      {[](json& p) { p.erase("contract"); }, "missing field `contract`"},
      {[](json& p) { p["references"]["face"]["note"] = "x"; }, "unknown field `note`"},
      {[](json& p) { p["controls"]["seed"] = 1; }, "unknown field `seed`"},
  };
  for (const Case& c : cases) {
    json changed = plan;
    c.change(changed);
    Result<ToolboxPlan> r = decode_toolbox_plan(changed.dump());
    ASSERT_FALSE(r.ok()) << c.message;
    // A substring match, since some rows name only the start of the message, such as the unknown
    // field without the list of expected ones.
    EXPECT_NE(r.error().full().find(c.message), std::string::npos) << r.error().full();
  }
  // The reader sees the text itself, so a member written twice is refused, at any depth.
  const std::string text = plan.dump();
  // The first member sits at the top level of the plan and the second inside a reference slot,
  // which covers both depths.
  for (const std::string& member : {std::string("\"prompt\":\"\""), std::string("\"file\":null")}) {
    std::string doubled = text;
    // This yields text such as "file":null,"file":null. An ordinary parse into a json object would
    // keep one of the two without an error, so the change has to be made on the text.
    doubled.insert(doubled.find(member), member + ",");
    Result<ToolboxPlan> r = decode_toolbox_plan(doubled);
    ASSERT_FALSE(r.ok()) << member;
    EXPECT_NE(r.error().full().find("duplicate field `"), std::string::npos) << r.error().full();
  }
  json absent_required = plan;
  // In a plan, a slot without this member reads as not required, the opposite of the template's
  // default. A null control reads as unset.
  absent_required["references"]["face"].erase("required");
  absent_required["controls"]["mode"] = nullptr;
  Result<ToolboxPlan> lenient = decode_toolbox_plan(absent_required.dump());
  ASSERT_TRUE(lenient.ok()) << lenient.error().full();
  EXPECT_FALSE(lenient->references[0].second.required);
  EXPECT_FALSE(lenient->controls.mode.has_value());
}

TEST(ToolboxPlan, FileSizeLimitAndByteOrderMark) {
  test::TempDir dir;
  // The three bytes of the byte order mark are part of the text and so count towards the padding
  // sum below.
  const std::string text = "\xEF\xBB\xBF" + encode_toolbox_plan(*build_toolbox_plan(video_template()));
  auto write = [&](const std::string& name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, so the bytes are on disk
    // before the path is returned. Binary mode keeps line endings from being translated, which
    // would change the size.
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  EXPECT_TRUE(read_toolbox_plan(write("bom.json", text)).ok());
  // White space pads the plan to the limit exactly, then one byte past it.
  const std::string at_limit = text + std::string(kMaxToolboxPlanBytes - text.size(), ' ');
  Result<ToolboxPlan> limit = read_toolbox_plan(write("limit.json", at_limit));
  EXPECT_TRUE(limit.ok()) << limit.error().full();
  // One more space leaves the JSON valid, so nothing but the size can refuse this file.
  Result<ToolboxPlan> over = read_toolbox_plan(write("over.json", at_limit + " "));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full(), "toolbox plan exceeds 1 MiB");
  Result<ToolboxPlan> missing = read_toolbox_plan(dir.path() / "missing.json");
  ASSERT_FALSE(missing.ok());
  // The system's own error text is built in, as its wording differs between platforms.
  EXPECT_EQ(missing.error().full(), "read " + (dir.path() / "missing.json").string() + ": " + os_error_text(ENOENT));
}

TEST(ToolboxPaths, TemplatePathAndListQuery) {
  // One path segment: "/" cannot split it and a space is not a literal "+" in a path.
  EXPECT_EQ(*build_template_path(" a b/c "), "/api/v1/toolbox/templates/+a+b%2Fc+");
  // An ID of spaces only is refused, yet the ID above keeps its outer spaces as "+": blankness is
  // checked, but the value is not trimmed.
  EXPECT_EQ(build_template_path("  ").error().full(), "template ID must not be empty");
  // Percent-encoding leaves dots unchanged, so ".." would stay a parent directory segment in the
  // path. It therefore needs a refusal of its own.
  EXPECT_FALSE(build_template_path("..").ok());

  args::toolbox::ListArgs query;
  // Page and page size are written even when untouched; filters appear once they are set.
  EXPECT_EQ(template_list_query(query), "page=1&pageSize=20");
  query.query = "red car";
  // The ampersand must be encoded as %26, or the "1" after it would start another parameter.
  query.tag_id = "t&1";
  query.favorite = query.recent = true;
  query.pages.page = 3;
  EXPECT_EQ(template_list_query(query), "page=3&pageSize=20&q=red+car&tagId=t%261&favorite=true&recent=true");
}

}  // namespace
}  // namespace tandrel::generation
