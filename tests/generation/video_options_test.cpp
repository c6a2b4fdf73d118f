// The video option rules per model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "generation/video_options.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;

// Each case starts from default options, changes a few and compares the outcome with one string.
// Model names are trimmed and lower-cased first: " Kling_V3 " is accepted and "Veo_3" is reported
// as veo_3. The case of a resolution matters and differs by model: volces_seedance_2_5 refuses
// 720P, while alibaba_wanx27 refuses 720p.
TEST(VideoOptions, RulesPerModel) {
  struct Case {
    std::string model;
    std::function<void(VideoOptions&)> set;
    // The text is compared byte for byte, so keys must stand in the order dump() prints them, here
    // alphabetical. A model's JSON may leave a key out, as minimax_h3 does with generateAudio.
    std::string expected;  // modelInputs as compact JSON, or the error
  } cases[] = {
      {" Kling_V3 ", [](VideoOptions&) {},
       R"({"aspectRatio":"16:9","durationSeconds":5,"generateAudio":false,"performanceTier":"standard"})"},
      {"kling_v3",
       [](VideoOptions& o) {
         // The leading space and the capital must both go, since the result holds "ultra".
         o.performance_tier = " Ultra";
         o.generate_audio = true;
       },
       R"({"aspectRatio":"16:9","durationSeconds":5,"generateAudio":true,"performanceTier":"ultra"})"},
      {"kling_v3",
       [](VideoOptions& o) {
         // Both options are set but the error must name the resolution, so that check has to
         // report before any on the ratio.
         o.resolution = "720p";
         o.ratio = "7:1";
       },
       "--resolution is not supported by kling_v3"},
      {"kling_v3",
       [](VideoOptions& o) {
         // Both values are bad: 11 lies outside 3 to 10, and the next case shows "max" refused on
         // its own. The duration error must win, which fixes the order of the two checks.
         o.performance_tier = "max";
         o.duration_seconds = 11;
       },
       "--duration-seconds must be between 3 and 10 for kling_v3"},
      {"kling_v3", [](VideoOptions& o) { o.performance_tier = "max"; },
       "--performance-tier must be standard, professional, or ultra"},
      {"pixverse_v6", [](VideoOptions&) {},
       R"({"aspectRatio":"16:9","durationSeconds":5,"generateAudio":false,"resolution":"540p"})"},
      {"pixverse_v6", [](VideoOptions& o) { o.duration_seconds = 6; },
       "--duration-seconds must be 5, 8, or 10 for pixverse_v6"},
      {"volces_seedance_2_0_fast", [](VideoOptions& o) { o.resolution = "1080p"; },
       "--resolution is not supported by volces_seedance_2_0_fast"},
      {"volces_seedance_2_0",
       [](VideoOptions& o) {
         o.resolution = "4k";
         o.ratio = " adaptive ";
         o.duration_seconds = 15;
       },
       R"({"aspectRatio":"adaptive","durationSeconds":15,"generateAudio":false,"resolution":"4k"})"},
      {"volces_seedance_2_0", [](VideoOptions& o) { o.performance_tier = ""; },
       "--performance-tier is only supported by kling_v3"},
      {"volces_seedance_2_5", [](VideoOptions& o) { o.performance_tier = "fast"; },
       "Seedance 2.5 does not accept performance-tier"},
      {"volces_seedance_2_5", [](VideoOptions& o) { o.resolution = "720P"; },
       "Seedance 2.5 resolution must be 480p, 720p or 1080p"},
      {"volces_seedance_2_5", [](VideoOptions& o) { o.ratio = "2:1"; }, "unsupported Seedance 2.5 ratio"},
      {"volces_seedance_2_5", [](VideoOptions& o) { o.duration_seconds = 31; },
       "Seedance 2.5 duration must be 4..30 seconds"},
      {"minimax_h3", [](VideoOptions&) {}, R"({"aspectRatio":"16:9","durationSeconds":5,"resolution":"768P"})"},
      {"minimax_h3", [](VideoOptions& o) { o.generate_audio = true; },
       "--generate-audio is not supported by minimax_h3"},
      {"minimax_h3_fast", [](VideoOptions& o) { o.resolution = "768P"; },
       "--resolution is not supported by minimax_h3_fast"},
      {"alibaba_wanx27", [](VideoOptions& o) { o.resolution = "720p"; },
       "--resolution must be 720P or 1080P for alibaba_wanx27"},
      {"alibaba_wanx27", [](VideoOptions& o) { o.duration_seconds = 1; },
       "--duration-seconds must be between 2 and 10 for alibaba_wanx27"},
      {"alibaba_happy_horse_1_1",
       [](VideoOptions& o) {
         o.ratio = "9:21";
         o.resolution = "1080P";
       },
       R"({"aspectRatio":"9:21","durationSeconds":5,"resolution":"1080P"})"},
      {"Veo_3", [](VideoOptions&) {}, "unsupported video model veo_3; use video models to inspect live availability"},
  };
  for (const Case& c : cases) {
    // A new object per case keeps one case's settings out of the next.
    VideoOptions o;
    c.set(o);
    Result<VideoModelInputs> r = validate_video_options(c.model, o);
    // Success and failure share one comparison, so a case that wrongly passes prints its JSON
    // against the expected error.
    EXPECT_EQ(r.ok() ? r->model_inputs.dump() : r.error().full(), c.expected) << c.model;
  }
  struct Limit {
    std::string model;
    std::uint32_t references;
  } limits[] = {{"volces_seedance_2_5", 30}, {"alibaba_wanx27", 10}, {"kling_v3", 2}, {"minimax_h3_max", 9}};
  for (const Limit& l : limits) {
    Result<VideoModelInputs> r = validate_video_options(l.model, VideoOptions{});
    // Returns on failure because the lines below dereference r. The streamed error is evaluated
    // only when the check fails.
    ASSERT_TRUE(r.ok()) << l.model << ": " << r.error().full();
    EXPECT_EQ(r->reference_limit, l.references);
    EXPECT_EQ(r->model_id, l.model);
  }
}

}  // namespace
}  // namespace tandrel::generation
