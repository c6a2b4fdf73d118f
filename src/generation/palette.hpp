// The colour palette member of an image generation: `--palette-id` or `--colors` turned into the
// request's composition, and a palette named by ID completed from the published catalogue.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {

inline constexpr std::size_t kMaxPaletteColors = 36;

// None without a palette ID and colours; else {kind "color_palette", paletteId | colors} with
// the colours as "#RRGGBB" (upper case, widened from "#RGB"), first appearance kept.
Result<std::optional<nlohmann::json>> palette_member(const std::optional<std::string>& palette_id,
                                                     const std::vector<std::string>& colors);

// The texts of a JSON array; "invalid palette color" at the first element that is not one.
Result<std::vector<std::string>> collect_palette_colors(const nlohmann::json& colors);

// The member of a palette ID filled from the published catalogue ("palette catalog"): kind,
// colors and paletteId.
Result<nlohmann::json> complete_palette_member(const platform::ApiClient& client, const std::string& palette_id);

}  // namespace tandrel::generation
