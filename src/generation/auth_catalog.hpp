// The small catalogues the dispatcher lists: the account's colour palettes, the public style
// library (no login) and the published function directory. Each returns the value to print as
// JSON, and a formatter gives the text table of the same data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "args/functions.hpp"
#include "args/styles.hpp"
#include "common/result.hpp"
#include "platform/project_context.hpp"

namespace tandrel::generation {

// The `data` of GET /color-palettes.
Result<nlohmann::json> list_palettes(const args::SessionArgs& session);
// One line per element of `items` (id, name, colours as compact JSON); nothing when `items` is
// not an array.
std::string format_palette_lines(const nlohmann::json& data);

// "/api/v1/style-library/items?page=1&pageSize=N[&modelId=M][&q=Q]" with trimmed, form-encoded
// values; blank ones are left out.
std::string style_list_path(const args::styles::StylesListArgs& query);
// The `items` member of the style answer's `data` (null when missing), read without a session.
Result<nlohmann::json> list_styles(const args::styles::StylesListArgs& query);
// The header line of the style table.
std::string style_table_header();
// The rows of the style table; fails with "list styles returned an invalid items field" when
// `items` is not an array.
Result<std::string> format_style_rows(const nlohmann::json& items);

// The `data` of the function directory (or of the 3D processing directory).
Result<nlohmann::json> list_functions(const args::functions::FunctionsArgs& query);
// The function table of a directory (FUNCTION_ID, NAME, DEFAULT_BINDING, BINDINGS).
std::string format_function_table(const nlohmann::json& functions);

}  // namespace tandrel::generation
