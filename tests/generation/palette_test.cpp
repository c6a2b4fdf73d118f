// The colour palette member: typed colours, a palette ID, and completion from the catalogue.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "generation/palette.hpp"
#include "support/fake_server.hpp"

namespace tandrel::generation {
namespace {

using json = nlohmann::json;

// The result has three outcomes: an error, success without a member when neither an ID nor colours
// were given, and success with one. "none" keeps the second apart from the others.
std::string member_of(const std::optional<std::string>& id, const std::vector<std::string>& colors) {
  auto r = palette_member(id, colors);
  if (!r.ok()) return r.error().full();
  return r->has_value() ? (*r)->dump() : "none";
}

// Counting upwards gives n different colours, #000000, #000001 and so on. The buffer holds exactly
// the '#', six digits and the terminator.
std::vector<std::string> distinct_colors(int n) {
  std::vector<std::string> out;
  char buffer[8];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buffer, sizeof buffer, "#%06X", i);
    out.emplace_back(buffer);
  }
  return out;
}

TEST(PaletteMember, TypedColoursAndIds) {
  EXPECT_EQ(member_of(std::nullopt, {"#abc"}), R"({"colors":["#AABBCC"],"kind":"color_palette"})");
  // Colours are trimmed, expanded and upper-cased before duplicates are dropped, so the first
  // three are one colour. The order of first appearance is kept.
  EXPECT_EQ(member_of(std::nullopt, {"#ff0000", "#F00", "  #FF0000 ", "#00f"}),
            R"({"colors":["#FF0000","#0000FF"],"kind":"color_palette"})");
  // A valid colour comes first in each list, so one bad entry has to fail the whole list and not
  // just be skipped.
  for (const char* bad : {"#GG0000", "FF0000", "#FF00", "#FF00000", ""}) {
    EXPECT_EQ(member_of(std::nullopt, {"#FFF", bad}), "colors must use #RGB or #RRGGBB") << bad;
  }
  EXPECT_EQ(member_of(std::nullopt, distinct_colors(37)), "at most 36 unique palette colors are supported");
  // 40 entries hold only 36 different colours, since "#000" expands to "#000000". The limit
  // therefore applies after duplicates are removed.
  std::vector<std::string> repeated = distinct_colors(36);
  repeated.insert(repeated.end(), {"#000000", "#000001", "#000", "#000002"});
  EXPECT_EQ(json::parse(member_of(std::nullopt, repeated))["colors"].size(), 36u);

  // A typed ID yields a member without colours; complete_palette_member fetches them from the
  // catalogue.
  EXPECT_EQ(member_of(" pal-1 ", {}), R"({"kind":"color_palette","paletteId":"pal-1"})");
  EXPECT_EQ(member_of("  ", {}), "--palette-id cannot be blank");
  EXPECT_EQ(member_of("pal-1", {"#FFF"}), "choose palette-id or colors");
  EXPECT_EQ(member_of(std::nullopt, {}), "none");
}

TEST(PaletteMember, CompletedFromTheCatalogue) {
  test::FakeServer server;
  // "warm" is listed twice to show that the first entry wins, and its first two colours are the
  // same once normalised.
  server.reply("GET", "/api/v1/color-palettes", test::Reply::ok(R"({"items": [
      {"id": "warm", "colors": ["#f00", "#FF0000", "#0f0"]}, {"id": "warm", "colors": ["#000"]},
      {"id": "empty", "colors": []}, {"id": "odd", "colors": ["#fff", 7]}, {"id": "bad", "colors": ["red"]}]})"));
  Result<platform::ApiClient> client = platform::create_api_client(server.api_url(), std::string("tok"));
  ASSERT_TRUE(client.ok());
  Result<json> warm = complete_palette_member(*client, " warm ");
  ASSERT_TRUE(warm.ok()) << warm.error().full();
  EXPECT_EQ(*warm, json::parse(R"({"kind": "color_palette", "colors": ["#FF0000", "#00FF00"], "paletteId": "warm"})"));

  struct Case {
    std::string id;
    // The lookup trims the ID, but the message repeats it as typed, hence the two spaces before
    // "cold".
    std::string message;
  } cases[] = {{" cold", "palette is not published:  cold"},
               {"empty", "palette has no colors"},
               {"odd", "invalid palette color"},
               {"bad", "colors must use #RGB or #RRGGBB"}};
  for (const Case& c : cases) {
    Result<json> r = complete_palette_member(*client, c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().full(), c.message);
  }
  // The status is 200, so the failure must be read from the success member of the body.
  server.reply("GET", "/api/v1/color-palettes",
               test::Reply::json(200, R"({"success": false, "error": {"code": "E", "message": "down"}})"));
  EXPECT_EQ(complete_palette_member(*client, "warm").error().full(), "palette catalog failed (E): down");
}

}  // namespace
}  // namespace tandrel::generation
