/*
 * Turns a palette choice into the color_palette member of a request, from a palette ID or from
 * typed colours. palette_member works without a network call: it refuses a blank ID or both
 * sources at once and passes colours through normalize_colors. complete_palette_member fetches the
 * catalogue, finds the ID, and sends the published colours through collect_palette_colors and the
 * same normalize_colors, so both routes yield upper-case #RRGGBB without duplicates.
 */
#include "generation/palette.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/ascii_text.hpp"

namespace tandrel::generation {
namespace {

using nlohmann::json;

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Upper-cases and widens before comparing, so "#fff" and "#FFFFFF" end up as one entry. The first
// malformed colour fails the whole list; an empty list comes back empty.
Result<std::vector<std::string>> normalize_colors(const std::vector<std::string>& colors) {
  std::vector<std::string> out;
  for (const std::string& given : colors) {
    std::string color = ascii_trimmed(given);
    for (char& c : color) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // The length test stands first, so an empty text is refused before color[0] and begin() + 1
    // are reached.
    if ((color.size() != 4 && color.size() != 7) || color[0] != '#' ||
        !std::all_of(color.begin() + 1, color.end(), is_upper_hex)) {
      return Error("colors must use #RGB or #RRGGBB");
    }
    // "#1AF" becomes "#11AAFF". The braces copy the old characters into a list before the
    // assignment overwrites them.
    if (color.size() == 4) color = {'#', color[1], color[1], color[2], color[2], color[3], color[3]};
    if (std::find(out.begin(), out.end(), color) == out.end()) out.push_back(std::move(color));
  }
  // Counted after duplicates are dropped: 40 texts with 5 repeats leave 35 and pass.
  if (out.size() > kMaxPaletteColors) return Error("at most 36 unique palette colors are supported");
  return out;
}

}  // namespace

Result<std::optional<json>> palette_member(const std::optional<std::string>& palette_id,
                                           const std::vector<std::string>& colors) {
  if (palette_id) {
    const std::string id = ascii_trimmed(*palette_id);
    if (id.empty()) return Error("--palette-id cannot be blank");
    if (!colors.empty()) return Error("choose palette-id or colors");
    return std::optional<json>(json{{"kind", "color_palette"}, {"paletteId", id}});
  }
  if (colors.empty()) return std::optional<json>();
  TRY_ASSIGN(std::vector<std::string> normalized, normalize_colors(colors));
  return std::optional<json>(json{{"kind", "color_palette"}, {"colors", normalized}});
}

Result<std::vector<std::string>> collect_palette_colors(const json& colors) {
  std::vector<std::string> out;
  if (!colors.is_array()) return Error("invalid palette color");
  for (const json& color : colors) {
    if (!color.is_string()) return Error("invalid palette color");
    out.push_back(color.get<std::string>());
  }
  return out;
}

Result<json> complete_palette_member(const platform::ApiClient& client, const std::string& palette_id) {
  TRY_ASSIGN(json data, platform::request_api_data(client, platform::HttpMethod::Get, "/api/v1/color-palettes",
                                                   "palette catalog"));
  const std::string id = ascii_trimmed(palette_id);
  const json* palette = nullptr;
  if (data.is_object() && data.contains("items") && data["items"].is_array()) {
    for (const json& item : data["items"]) {
      if (item.is_object() && item.contains("id") && item["id"] == id) {
        // Points into data, which has to stay alive and unchanged until the colours are read
        // below.
        palette = &item;
        break;
      }
    }
  }
  if (palette == nullptr) return Error("palette is not published: " + palette_id);
  auto colors = palette->find("colors");
  if (colors == palette->end() || !colors->is_array() || colors->empty()) return Error("palette has no colors");
  TRY_ASSIGN(std::vector<std::string> texts, collect_palette_colors(*colors));
  // The same normalisation and limits as colours typed on the command line.
  TRY_ASSIGN(std::vector<std::string> normalized, normalize_colors(texts));
  return json{{"kind", "color_palette"}, {"colors", normalized}, {"paletteId", id}};
}

}  // namespace tandrel::generation
