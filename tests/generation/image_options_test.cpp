// The image option rules of the built-in models and the GPT Image size checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "generation/image_options.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;

// The model must be a built-in ID, because the lookup result is dereferenced unchecked. A prompt
// is filled in since an empty one is refused, so each case starts from valid options and changes
// only what it tests.
ImageOptions options_for(std::string_view model) {
  ImageOptions o;
  o.model = *find_builtin_model(model);
  o.prompt = "a castle";
  return o;
}

// nlohmann::json keeps object keys sorted, so the expected texts list the members alphabetically
// and without spaces.
std::string outcome(const ImageOptions& o) {
  Result<json> r = validate_image_options(o);
  return r.ok() ? r->dump() : r.error().full();
}

TEST(ImageOptions, ControlDrivenModels) {
  struct Case {
    std::string model;
    // The options are optionals, and setting one to an empty string still counts as giving it: an
    // empty quality or mode is refused by models that do not take it. A fixed setting behaves
    // differently: nano_banana accepts resolution "2K" silently and still sends "1K".
    std::function<void(ImageOptions&)> set;
    std::string expected;
  } cases[] = {
      {"nano_banana_pro", [](ImageOptions& o) { o.ratio = " 4:5 "; },
       R"({"aspectRatio":"4:5","count":1,"resolution":"1K"})"},
      {"nano_banana_pro", [](ImageOptions& o) { o.ratio = "8:1"; }, "invalid ratio 8:1 for model nano_banana_pro"},
      {"nano_banana", [](ImageOptions& o) { o.resolution = "2K"; },
       R"({"aspectRatio":"1:1","count":1,"resolution":"1K"})"},
      {"midjourney_niji_7", [](ImageOptions&) {},
       R"({"aspectRatio":"1:1","count":1,"quality":"standard","resolution":"1K"})"},
      {"midjourney_niji_7", [](ImageOptions& o) { o.quality = ""; }, "Midjourney Niji 7 does not support --quality"},
      {"microsoft_gpt_image_2_5_sunburst", [](ImageOptions&) {},
       R"({"aspectRatio":"1:1","count":1,"mode":"sunburst","quality":"medium","resolution":"1K"})"},
      {"microsoft_gpt_image_2_5",
       [](ImageOptions& o) {
         // Mode and background are trimmed and lower-cased before they are checked, so the request
         // carries "sunburst" and "transparent".
         o.mode = " SunBurst ";
         o.background = " Transparent";
       },
       R"({"aspectRatio":"1:1","background":"transparent","count":1,"mode":"sunburst","quality":"medium","resolution":"1K"})"},
      {"microsoft_gpt_image_2_5", [](ImageOptions& o) { o.mode = "dawn"; },
       "GPT Image 2.5 --mode must be flare or sunburst"},
      {"microsoft_gpt_image_2_5", [](ImageOptions& o) { o.quality = "ultra"; },
       "GPT Image 2.5 --quality must be auto, low, medium, high, xhigh, or max"},
      {"nano_banana_pro", [](ImageOptions& o) { o.mode = ""; },
       "--mode is only supported for GPT Image 2.5 image generation"},
      {"nano_banana_pro", [](ImageOptions& o) { o.prompt = ""; }, "--model and --prompt are required"},
      {"nano_banana_pro", [](ImageOptions& o) { o.background = "opaque"; },
       "--background is only supported for GPT Image models"},
      {"microsoft_gpt_image_2", [](ImageOptions& o) { o.background = "clear"; },
       "--background must be auto, opaque, or transparent"},
      {"microsoft_gpt_image_2", [](ImageOptions& o) { o.background = "Opaque"; },
       R"({"aspectRatio":"1:1","background":"opaque","count":1,"quality":"medium","resolution":"1K"})"},
      {"nano_banana_pro", [](ImageOptions& o) { o.width = 10; }, "--width and --height must be specified together"},
  };
  // Every case gets fresh options, so a setting from one row cannot leak into the next.
  for (const Case& c : cases) {
    ImageOptions o = options_for(c.model);
    c.set(o);
    EXPECT_EQ(outcome(o), c.expected) << c.model;
  }
}

TEST(ImageOptions, SizesWidthsAndReferences) {
  struct Case {
    std::string model;
    // An explicit size replaces both aspectRatio and resolution in the result. "auto" passes for
    // GPT Image 2.5 but not for GPT Image 2, and the separator must be a lower-case x. The sides
    // of 3840x720 are both multiples of 16, so its refusal comes from a different rule than that
    // of 1000x1000.
    std::function<void(ImageOptions&)> set;
    std::string expected;
  } cases[] = {
      {"microsoft_gpt_image_2_5", [](ImageOptions& o) { o.size = "1024x1024"; },
       R"({"count":1,"mode":"flare","quality":"medium","size":"1024x1024"})"},
      {"microsoft_gpt_image_2_5", [](ImageOptions& o) { o.size = "auto"; },
       R"({"count":1,"mode":"flare","quality":"medium","size":"auto"})"},
      {"microsoft_gpt_image_2_5", [](ImageOptions& o) { o.size = "1000x1000"; }, "GPT Image 2.5 size requires"},
      {"microsoft_gpt_image_2_5", [](ImageOptions& o) { o.size = "3840x720"; }, "GPT Image 2.5 size requires"},
      {"microsoft_gpt_image_2_5", [](ImageOptions& o) { o.size = "1024X1024"; }, "GPT Image 2.5 size requires"},
      {"microsoft_gpt_image_2_5",
       [](ImageOptions& o) {
         // The same 1024 by 1024 passes as a size above, so what is refused here is the pair of
         // options and not the dimensions.
         o.width = 1024;
         o.height = 1024;
       },
       "GPT Image 2.5 uses --size WIDTHxHEIGHT, not --width/--height"},
      {"microsoft_gpt_image_2", [](ImageOptions& o) { o.size = "auto"; },
       "--size auto is not supported; specify WIDTHxHEIGHT"},
      {"microsoft_gpt_image_2",
       [](ImageOptions& o) {
         // The ratio 1:1 agrees with the size, yet the combination is still refused; agreement is
         // not looked at.
         o.size = "1024x1024";
         o.ratio = "1:1";
       },
       "--size cannot be combined with --width, --height, --resolution, or --ratio"},
      {"volces_seedream_5_pro", [](ImageOptions& o) { o.size = "2048x2048"; }, R"({"count":1,"size":"2048x2048"})"},
      {"nano_banana_pro", [](ImageOptions& o) { o.size = "1024x1024"; },
       "--size is only supported for GPT Image models and volces_seedream_5_pro"},
      {"blackforestlabs_flux_2_pro",
       [](ImageOptions& o) {
         o.width = 1024;
         o.height = 768;
       },
       R"({"count":1,"height":768,"width":1024})"},
      {"blackforestlabs_flux_2_pro",
       [](ImageOptions& o) {
         // 1024 by 768 is exactly 4:3, so this too fails for the combination alone.
         o.width = 1024;
         o.height = 768;
         o.ratio = "4:3";
       },
       "--width and --height cannot be combined with --resolution or --ratio"},
      {"blackforestlabs_flux_2_pro",
       [](ImageOptions& o) {
         // Both sides are given, so the check for a missing partner passes and the zero itself is
         // what fails.
         o.width = 0;
         o.height = 768;
       },
       "--width and --height must be positive"},
      {"nano_banana_pro",
       [](ImageOptions& o) {
         // Positive and paired, these values pass the general checks and leave the model as the
         // reason for refusal.
         o.width = 1;
         o.height = 1;
       },
       "--width and --height are only supported for blackforestlabs_flux_2_pro and blackforestlabs_flux_11_pro"},
  };
  for (const Case& c : cases) {
    ImageOptions o = options_for(c.model);
    c.set(o);
    // rfind with position 0 is a prefix test. It lets the rows for invalid sizes name just the
    // start of a longer message.
    EXPECT_EQ(outcome(o).rfind(c.expected, 0), 0u) << c.model << ": " << outcome(o);
  }

  // Sizes derived from a reference keep roughly its shape, with both sides multiples of 16.
  // 4000x3000 is scaled down, 640x480 is scaled up to 679680 pixels to clear the pixel floor, 1000
  // (62.5 times 16) becomes 1008, and 1024x1024 already fits and stays.
  struct Reference {
    std::uint64_t width, height;
    std::string size;
  } references[] = {
      {4000, 3000, "3312x2480"}, {640, 480, "944x720"}, {1000, 1000, "1008x1008"}, {1024, 1024, "1024x1024"}};
  for (const Reference& r : references) {
    ImageOptions o = options_for("microsoft_gpt_image_2");
    // The second reference is a 1x1 decoy: the size must come from the first one alone.
    o.references = {{r.width, r.height}, {1, 1}};
    Result<json> inputs = validate_image_options(o);
    ASSERT_TRUE(inputs.ok()) << inputs.error().full();
    EXPECT_EQ((*inputs)["size"], r.size) << r.width << "x" << r.height;
    EXPECT_EQ((*inputs)["quality"], "medium");
  }
  ImageOptions unknown = options_for("microsoft_gpt_image_2");
  // A zero side means the dimensions are unknown; one is enough to stop the derivation, even
  // though the height is given.
  unknown.references = {{0, 500}};
  EXPECT_EQ(outcome(unknown),
            "determine GPT Image 2 output size from first reference; specify --size WIDTHxHEIGHT: reference resource "
            "does not expose its image dimensions");
}

TEST(ModelUtilities, GptImageSizes) {
  EXPECT_TRUE(is_gpt_image_2_5_model("microsoft_gpt_image_2_5_flare"));
  EXPECT_FALSE(is_gpt_image_2_5_model("microsoft_gpt_image_2"));
  // 1024 x 640 is 655360 pixels and passes, while 1024 x 624 is 638976 and falls short, though
  // both heights are multiples of 16. 1000 x 1000 has enough pixels but fails because 1000 is not
  // such a multiple.
  EXPECT_TRUE(is_valid_gpt_image_2_size(1024, 640));
  EXPECT_FALSE(is_valid_gpt_image_2_size(1024, 624));  // below the pixel floor
  EXPECT_FALSE(is_valid_gpt_image_2_size(1000, 1000));
}

}  // namespace
}  // namespace tandrel::generation
