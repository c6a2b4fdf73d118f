// The relighting parameters file: its seven members in object or array form, the ranges checked in
// their order with the bounds the messages name, the colour form, and the reader's own refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "generation/relight.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;

// Returns a valid parameters text with one member's value replaced by raw text. Because the value
// is not parsed, it can be something a JSON object could not hold, such as 1e999, or can smuggle
// in a further member. The member must be one of the seven, since a failed find is not checked.
std::string with(const std::string& member, const std::string& value) {
  // The JSON library sorts object keys, so the dump runs azimuth, color, elevation, fill,
  // intensity, rim, softness, without spaces. The expected column 59 and the 13-character
  // replacement in the table below depend on this layout and these values.
  json base = {{"azimuth", 30},   {"elevation", 45}, {"intensity", 2}, {"color", "#FFeedd"},
               {"softness", 0.5}, {"fill", 0},       {"rim", false}};
  std::string text = base.dump();
  const std::string key = "\"" + member + "\":";
  const std::size_t at = text.find(key) + key.size();
  // The old value ends at a comma or, for softness as the last key, at the closing brace. This
  // works as long as no base value contains either character.
  const std::size_t end = text.find_first_of(",}", at);
  return text.substr(0, at) + value + text.substr(end);
}

TEST(RelightParameters, RangesAndColour) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The limits themselves are accepted, as -180, 180 and 32 show. In the last row the first 13
  // characters, {"azimuth":30, are replaced, so azimuth and softness are both out of range and
  // azimuth has to be named.
  const Case cases[] = {
      {with("azimuth", "-180"), ""},
      {with("azimuth", "180"), ""},
      {with("azimuth", "180.5"), "azimuth must be between -180 and 180"},
      {with("elevation", "-90.01"), "elevation must be between -90 and 90"},
      {with("intensity", "32"), ""},
      {with("intensity", "32.001"), "intensity must be between 0 and 32"},
      {with("softness", "1"), ""},
      {with("softness", "1.01"), "softness must be between 0 and 1"},
      {with("fill", "-0.5"), "fill must be between 0 and 32"},
      {with("fill", "1e999"), "number out of range at line 1 column 59"},  // never reaches the range check
      {with("color", "\"#abcdef\""), ""},
      {with("color", "\"#ABCDE\""), "color must be #RRGGBB"},
      {with("color", "\"ABCDEF0\""), "color must be #RRGGBB"},
      {with("color", "\"#ABCDEG\""), "color must be #RRGGBB"},
      // The first value out of range is named, in the order of the ranges.
      {with("softness", "2").replace(0, 13, "{\"azimuth\":999"), "azimuth must be between -180 and 180"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_relight_parameters(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().full();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().full(), c.error) << c.text;
    }
  }
}

TEST(RelightParameters, MembersAsSentAndTheReadersRefusals) {
  auto object = parse_relight_parameters(
      R"({"azimuth": -12.5, "elevation": 10, "intensity": 3, "color": "#aBcDeF", "softness": 1, "fill": 0.25, "rim": true})");
  ASSERT_TRUE(object.ok()) << object.error().full();
  // The JSON library compares 10 and 10.0 as equal, so this checks values and not how the numbers
  // are stored. The colour keeps the letter case it was sent in.
  EXPECT_EQ(*object, (json{{"azimuth", -12.5},
                           {"elevation", 10.0},
                           {"intensity", 3.0},
                           {"color", "#aBcDeF"},
                           {"softness", 1.0},
                           {"fill", 0.25},
                           {"rim", true}}));
  auto array = parse_relight_parameters(R"([-12.5, 10, 3, "#aBcDeF", 1, 0.25, true])");
  ASSERT_TRUE(array.ok()) << array.error().full();
  // The array has no names, so its order alone assigns the members: azimuth, elevation, intensity,
  // color, softness, fill, rim.
  EXPECT_EQ(*array, *object);

  struct Case {
    std::string text;
    std::string starts;
  };
  const Case refusals[] = {
      {R"({"azimuth":0,"elevation":0,"intensity":0,"color":"#000000","softness":0,"fill":0})", "missing field `rim`"},
      {with("rim", "false, \"extra\": 1"), "unknown field `extra`"},
      {with("rim", "\"yes\""), "invalid type: string \"yes\", expected a boolean"},
      {with("azimuth", "\"north\""), "invalid type: string \"north\", expected f64"},
      {R"([0, 0, 0, "#000000", 0, 0])", "invalid length 6"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : refusals) {
    auto parsed = parse_relight_parameters(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    // Only the start is compared, so a position that follows the message does not matter here.
    EXPECT_TRUE(parsed.error().full().starts_with(c.starts)) << c.text << ": " << parsed.error().full();
  }
}

}  // namespace
}  // namespace tandrel::generation
