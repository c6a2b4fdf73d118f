// The public view of printed JSON, print_json's layout and capitalize_kind_label.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "output/public_output.hpp"

namespace tandrel {
namespace {

using nlohmann::json;

// The one message a failed function task shows in public, whatever its own error said. The cases
// below splice it into their expected JSON.
const std::string kPublicError = "功能执行失败，请使用任务 ID 查询或联系支持";

// Each input is parsed, passed through to_public_json and compared with the parsed `want`, so the
// key order and spacing in the table do not matter.
TEST(PublicView, CaseTable) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The id is taken from the first place that holds a known one: an unknown string or a number is
  // passed over and the search goes on. A known id switches the view from passing everything to
  // keeping listed fields, with the display name added. Any `error` other than null counts as a
  // failure, even false or an empty object; with null, a non-empty `errorMessage` does. A
  // description is looked for in requestInputs, inputs and the task itself, where an empty one
  // does not end the search, and " warm " keeps its spaces. Relighting and multi-angle tasks have
  // one, panorama does not.
  const Case cases[] = {
      {"panorama task keeps listed scalars only",
       R"({"taskType":"image_panorama","id":"t1","status":"running","prompt":"secret","progress":{"p":1},
           "width":null,"height":512,"inputs":{"x":1},"saleCredits":3})",
       R"({"functionId":"image_panorama","functionName":"720 全景","height":512,"id":"t1",
           "saleCredits":3,"status":"running","width":null})"},
      {"unknown top-level id, known id in metadata",
       R"({"functionId":"other","metadata":{"functionId":"image_relight"},"id":"a"})",
       R"({"functionId":"image_relight","functionName":"打光","id":"a"})"},
      {"numeric functionId skipped, taskType found", R"({"functionId":5,"taskType":"image_relight"})",
       R"({"functionId":"image_relight","functionName":"打光"})"},
      {"result resources trimmed, non-object becomes empty",
       R"({"function_id":"image_strong_cutout","resultResources":["https://cdn/x",
           {"id":"r","cdnUrl":"u","secret":1,"metadata":{}}]})",
       R"({"functionId":"image_strong_cutout","functionName":"超强AI抠图",
           "resultResources":[{},{"cdnUrl":"u","id":"r"}]})"},
      {"relight description from inputs when requestInputs has an empty one",
       R"({"taskType":"image_relight","requestInputs":{"relighting":{"description":""}},
           "inputs":{"relighting":{"description":" warm "}}})",
       R"({"description":" warm ","functionId":"image_relight","functionName":"打光",
           "relighting":{"description":" warm "}})"},
      {"multi-angle description from the task itself",
       R"({"taskType":"image_multi_angle","multiAngle":{"description":"left"}})",
       R"({"description":"left","functionId":"image_multi_angle","functionName":"多角度",
           "multiAngle":{"description":"left"}})"},
      {"multi-angle without description", R"({"taskType":"image_multi_angle"})",
       R"({"functionId":"image_multi_angle","functionName":"多角度"})"},
      {"panorama never gets a description",
       R"({"taskType":"image_panorama","relighting":{"description":"x"},"multiAngle":{"description":"y"}})",
       R"({"functionId":"image_panorama","functionName":"720 全景"})"},
      {"error false still fails publicly", R"({"taskType":"image_panorama","error":false})",
       R"({"error":{"message":")" + kPublicError + R"("},"functionId":"image_panorama","functionName":"720 全景"})"},
      {"error empty object still fails publicly", R"({"taskType":"image_panorama","error":{}})",
       R"({"error":{"message":")" + kPublicError + R"("},"functionId":"image_panorama","functionName":"720 全景"})"},
      {"null error with empty errorMessage", R"({"taskType":"image_panorama","error":null,"errorMessage":""})",
       R"({"functionId":"image_panorama","functionName":"720 全景"})"},
      {"null error with errorMessage", R"({"taskType":"image_panorama","error":null,"errorMessage":"boom"})",
       R"({"error":{"message":")" + kPublicError + R"("},"functionId":"image_panorama","functionName":"720 全景"})"},
      {"array with a function task and an ordinary task",
       R"([{"taskType":"image_panorama","prompt":"p"},{"taskType":"image_generate","prompt":"p"}])",
       R"([{"functionId":"image_panorama","functionName":"720 全景"},{"prompt":"p","taskType":"image_generate"}])"},
      {"nested in an envelope", R"({"data":{"items":[{"functionId":"image_relight","inputs":{"a":1}}]},"n":1})",
       R"({"data":{"items":[{"functionId":"image_relight","functionName":"打光"}]},"n":1})"},
      {"ordinary values pass", R"({"b":[1,2.5,"x",null,true],"a":{}})", R"({"a":{},"b":[1,2.5,"x",null,true]})"},
      {"scalars pass", R"("text")", R"("text")"},
      {"case matters for ids", R"({"taskType":"Image_Panorama","prompt":"p"})",
       R"({"prompt":"p","taskType":"Image_Panorama"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json input = json::parse(c.input);
    // Kept as a copy, because the input has to be compared with its own state before the call.
    json before = input;
    json view = to_public_json(input);
    EXPECT_EQ(view, json::parse(c.want)) << view.dump();
    EXPECT_EQ(input, before);               // never changes its input
    // The view carries `functionId`, so a second pass recognises the task again. It must then find
    // the description and the error in the places where the first pass put them.
    EXPECT_EQ(to_public_json(view), view);  // idempotent
  }
}

TEST(PublicView, QuoteAndHelpers) {
  // The token, the unlisted scalar and the nested object must all be gone from the view of a
  // quote.
  json quote = json::parse(R"({"quoteToken":"tok","saleCredits":12,"currency":"CNY","expiresAt":"t",
                               "chargeMode":"x","configRevision":3,"extra":1,"nested":{"a":1}})");
  EXPECT_EQ(public_quote_view(quote),
            json::parse(R"({"saleCredits":12,"currency":"CNY","expiresAt":"t","chargeMode":"x","configRevision":3})"));
  // A quote that is not an object has no fields to keep and gives an empty object, not an error.
  EXPECT_EQ(public_quote_view(json::array()), json::object());
  // The id may sit inside `inputs`, but only as a member of an object there. A string in its
  // place, or an array that merely contains the id, does not make a function task.
  EXPECT_TRUE(is_function_task(json::parse(R"({"inputs":{"taskType":"image_multi_angle"}})")));
  EXPECT_FALSE(is_function_task(json::parse(R"({"inputs":"image_multi_angle"})")));
  EXPECT_FALSE(is_function_task(json::parse(R"(["image_relight"])")));
  EXPECT_EQ(function_display_name("image_relight"), "打光");
  // Ids are matched exactly, so a trailing space is enough to have no name.
  EXPECT_EQ(function_display_name("image_relight "), std::nullopt);
}

TEST(PrintJson, PrettySortedLayout) {
  // Keys sort by byte value, which puts "B" before "a", while array elements keep their order.
  // Empty containers stay on one line and "é" is written as it is, not as an escape.
  json v = json::parse(R"({"z":1,"a":{"y":[],"b":{}},"m":[1,{"k":"é"}],"B":true})");
  auto text = render_json(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"B\": true,\n"
            "  \"a\": {\n"
            "    \"b\": {},\n"
            "    \"y\": []\n"
            "  },\n"
            "  \"m\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"é\"\n"
            "    }\n"
            "  ],\n"
            "  \"z\": 1\n"
            "}");
  EXPECT_EQ(*render_json(json::object()), "{}");
  // Text that is not UTF-8 cannot be rendered.
  auto bad = render_json(json{{"x", std::string("\xff")}});
  // The failure comes back in the result, and its message names the step alone, without any detail
  // of the bad byte.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "serialize JSON output");
}

TEST(PrintJson, WritesTheDocumentAndANewline) {
  testing::internal::CaptureStdout();
  Status s = print_json(json::object());
  // Flushing while the capture still runs puts buffered output into the captured text. The checks
  // wait until the capture is over, because gtest reports failures on standard output as well.
  Status f = flush_stdout();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(s);
  EXPECT_TRUE(f);
  EXPECT_EQ(out, "{}\n");
}

// The first character is a whole code point, not a byte, so the two bytes of "é" change together.
TEST(CapitalizeKindLabel, FirstCharacterOnly) {
  EXPECT_EQ(capitalize_kind_label("audio"), "Audio");
  EXPECT_EQ(capitalize_kind_label(""), "");
  EXPECT_EQ(capitalize_kind_label("Audio"), "Audio");
  EXPECT_EQ(capitalize_kind_label("éclair"), "Éclair");
  // An upper-case form can be longer than the character: "ß" becomes "SS" and the "ﬁ" ligature
  // "FI". Digits and Chinese characters have none and stay as they are.
  EXPECT_EQ(capitalize_kind_label("ßx"), "SSx");
  EXPECT_EQ(capitalize_kind_label("ﬁne"), "FIne");
  EXPECT_EQ(capitalize_kind_label("ωmega"), "Ωmega");
  EXPECT_EQ(capitalize_kind_label("1st"), "1st");
  EXPECT_EQ(capitalize_kind_label("音频"), "音频");
}

}  // namespace
}  // namespace tandrel
