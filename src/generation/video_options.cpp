/*
 * Checks video options against a table with one row per model and builds the model inputs as JSON.
 * validate_video_options finds the row by normalised ID, refuses options the model does not take,
 * then tests ratio, resolution and duration in that order, filling in defaults. The first failure
 * returns, so one message is reported at a time. A new model needs a row here, and code of its own
 * just where it departs from the row's rules.
 */
#include "generation/video_options.hpp"

#include <algorithm>
#include <vector>

#include "common/ascii_text.hpp"

namespace tandrel::generation {
namespace {

using nlohmann::json;
using Values = std::vector<std::string_view>;

// The rows in video_rules fill these fields by position, so a field added or moved here must be
// added or moved in every row.
struct VideoRule {
  std::string_view model;
  std::uint32_t reference_limit;
  bool refuses_audio;
  Values ratios;
  std::string_view ratio_message;       // empty: "--ratio is not supported by " + M
  std::string_view default_resolution;  // empty: the model takes no resolution
  Values resolutions;
  std::string_view resolution_message;  // empty: "--resolution is not supported by " + M
  std::uint32_t min_seconds, max_seconds;
  Values exact_seconds;               // when not empty, the only durations allowed
  std::string_view duration_message;  // empty: the range message with M
  // Whether generateAudio is written to the inputs. In each row it is the opposite of
  // refuses_audio.
  bool stores_audio;
};

const Values kSeedanceRatios = {"21:9", "16:9", "4:3", "1:1", "3:4", "9:16", "adaptive"};
const Values kMinimaxRatios = {"adaptive", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16"};

const std::vector<VideoRule>& video_rules() {
  // Built on the first call, copying the two ratio lists above. A call from another file's static
  // initialiser could come before those lists are filled. The rows then live until exit, so a
  // pointer to one stays valid.
  static const std::vector<VideoRule> rules = {
      {"volces_seedance_2_0",
       9,
       false,
       kSeedanceRatios,
       "",
       "720p",
       {"480p", "720p", "1080p", "4k"},
       "",
       4,
       15,
       {},
       "",
       true},
      {"volces_seedance_2_0_fast", 9, false, kSeedanceRatios, "", "720p", {"480p", "720p"}, "", 4, 15, {}, "", true},
      {"volces_seedance_2_0_mini", 9, false, kSeedanceRatios, "", "720p", {"480p", "720p"}, "", 4, 15, {}, "", true},
      {"volces_seedance_2_5",
       30,
       false,
       kSeedanceRatios,
       "unsupported Seedance 2.5 ratio",
       "720p",
       {"480p", "720p", "1080p"},
       "Seedance 2.5 resolution must be 480p, 720p or 1080p",
       4,
       30,
       {},
       "Seedance 2.5 duration must be 4..30 seconds",
       true},
      {"alibaba_wanx27",
       10,
       true,
       {"16:9", "9:16", "1:1", "4:3", "3:4"},
       "",
       "720P",
       {"720P", "1080P"},
       "--resolution must be 720P or 1080P for alibaba_wanx27",
       2,
       10,
       {},
       "",
       false},
      {"kling_v3", 2, false, {"16:9", "9:16", "1:1"}, "", "", {}, "", 3, 10, {}, "", true},
      {"alibaba_happy_horse_1_1",
       9,
       true,
       {"16:9", "9:16", "1:1", "4:3", "3:4", "21:9", "9:21", "5:4", "4:5"},
       "",
       "720P",
       {"720P", "1080P"},
       "--resolution must be 720P or 1080P for alibaba_happy_horse_1_1",
       3,
       15,
       {},
       "",
       false},
      {"pixverse_v6",
       2,
       false,
       {"16:9", "4:3", "1:1", "3:4", "9:16", "2:3", "3:2", "21:9"},
       "",
       "540p",
       {"360p", "540p", "720p", "1080p"},
       "",
       0,
       0,
       {"5", "8", "10"},
       "--duration-seconds must be 5, 8, or 10 for pixverse_v6",
       true},
      {"minimax_h3", 9, true, kMinimaxRatios, "", "768P", {"768P", "2K"}, "", 5, 15, {}, "", false},
      {"minimax_h3_fast", 9, true, kMinimaxRatios, "", "480P", {"480P"}, "", 5, 15, {}, "", false},
      {"minimax_h3_max", 9, true, kMinimaxRatios, "", "768P", {"480P", "768P"}, "", 5, 15, {}, "", false},
  };
  return rules;
}

// Exact and case-sensitive: "720p" is not found in a list that holds "720P".
bool contains_value(const Values& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

Result<VideoModelInputs> validate_video_options(std::string_view model_id, const VideoOptions& o) {
  const std::string m = ascii_lower(std::string(trim_ascii_space(model_id)));
  const VideoRule* rule = nullptr;
  for (const VideoRule& candidate : video_rules()) {
    if (candidate.model == m) rule = &candidate;
  }
  // A blank model ID ends here too, since no row has an empty name.
  if (rule == nullptr) return Error("unsupported video model " + m + "; use video models to inspect live availability");
  const bool kling = m == "kling_v3";
  const bool seedance_2_5 = m == "volces_seedance_2_5";

  if (rule->refuses_audio && o.generate_audio) return Error("--generate-audio is not supported by " + m);
  // The kling_v3 row has no default resolution, so the resolution block below is skipped; without
  // this test a typed value would be dropped silently.
  if (kling && o.resolution) return Error("--resolution is not supported by kling_v3");
  if (!kling && o.performance_tier) {
    return Error(seedance_2_5 ? "Seedance 2.5 does not accept performance-tier"
                              : "--performance-tier is only supported by kling_v3");
  }

  // Every row lists 16:9, so leaving the ratio out never fails. A new row without it would refuse
  // its own default.
  const std::string ratio(trim_ascii_space(o.ratio.value_or("16:9")));
  if (!contains_value(rule->ratios, ratio)) {
    return Error(rule->ratio_message.empty() ? "--ratio is not supported by " + m : std::string(rule->ratio_message));
  }
  std::string resolution;
  if (!rule->default_resolution.empty()) {
    // A typed blank is not the same as no value: it trims to an empty string and is refused, while
    // an omitted option takes the default.
    resolution = std::string(trim_ascii_space(o.resolution.value_or(std::string(rule->default_resolution))));
    if (!contains_value(rule->resolutions, resolution)) {
      return Error(rule->resolution_message.empty() ? "--resolution is not supported by " + m
                                                    : std::string(rule->resolution_message));
    }
  }
  const std::uint32_t seconds = o.duration_seconds.value_or(5);
  // The range includes both ends: kling_v3 takes 3 and 10 but not 11. For pixverse_v6 the number
  // is compared as text, so 5 passes and 6 fails. The default of 5 fits every row.
  const bool duration_ok = rule->exact_seconds.empty() ? seconds >= rule->min_seconds && seconds <= rule->max_seconds
                                                       : contains_value(rule->exact_seconds, std::to_string(seconds));
  if (!duration_ok) {
    if (!rule->duration_message.empty()) return Error(std::string(rule->duration_message));
    return Error("--duration-seconds must be between " + std::to_string(rule->min_seconds) + " and " +
                 std::to_string(rule->max_seconds) + " for " + m);
  }

  json inputs = json::object();
  inputs["aspectRatio"] = ratio;
  if (!rule->default_resolution.empty()) inputs["resolution"] = resolution;
  inputs["durationSeconds"] = seconds;
  if (kling) {
    // Trimmed and lowered before the test, so " Ultra " is accepted and sent as "ultra".
    const std::string tier = ascii_lower(std::string(trim_ascii_space(o.performance_tier.value_or("standard"))));
    if (tier != "standard" && tier != "professional" && tier != "ultra") {
      return Error("--performance-tier must be standard, professional, or ultra");
    }
    inputs["performanceTier"] = tier;
  }
  // Written even when false, so the request states the choice outright.
  if (rule->stores_audio) inputs["generateAudio"] = o.generate_audio;
  return VideoModelInputs{m, std::move(inputs), rule->reference_limit};
}

}  // namespace tandrel::generation
