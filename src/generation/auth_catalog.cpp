/*
 * Fetches the palettes, styles and functions with GET requests and renders each as lines of text.
 * The fetching functions return the platform's JSON untouched, apart from the style list, which is
 * narrowed to its `items`; the formatters take that same JSON, so a caller can print either form
 * from one request. Palettes and functions go through the context of the user's session, while
 * styles use a client built without one. Nothing is kept between calls.
 */
#include "generation/auth_catalog.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii_text.hpp"
#include "common/text_table.hpp"
#include "generation/function_catalog.hpp"
#include "platform/profiles.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {
namespace {

using nlohmann::json;

}  // namespace

Result<json> list_palettes(const args::SessionArgs& session) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(session));
  return platform::request_api_data(context.client, platform::HttpMethod::Get, "/api/v1/color-palettes",
                                    "list palettes");
}

// An element that is not an object, or has no `colors`, still gets a line, with "null" in the
// colour column. Invalid UTF-8 in the colours is replaced while dumping, since the library's
// default handler would throw.
std::string format_palette_lines(const json& data) {
  std::string out;
  if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) return out;
  for (const json& palette : data["items"]) {
    json colors = palette.is_object() && palette.contains("colors") ? palette["colors"] : json(nullptr);
    out += table_line({table_cell(palette, "id"), table_cell(palette, "name"),
                       escape_table_cell(colors.dump(-1, ' ', false, json::error_handler_t::replace))});
  }
  return out;
}

std::string style_list_path(const args::styles::StylesListArgs& query) {
  // The page is fixed at 1, so a listing shows at most the first `page_size` styles. With a page
  // size of 20 and the model " m1 " the query ends in "pageSize=20&modelId=m1".
  std::string path = "/api/v1/style-library/items?page=1&pageSize=" + std::to_string(query.page_size);
  if (query.model) {
    const std::string model = ascii_trimmed(*query.model);
    if (!model.empty()) path += "&modelId=" + platform::form_urlencode(model);
  }
  if (query.query) {
    const std::string text = ascii_trimmed(*query.query);
    if (!text.empty()) path += "&q=" + platform::form_urlencode(text);
  }
  return path;
}

Result<json> list_styles(const args::styles::StylesListArgs& query) {
  const std::string path = style_list_path(query);
  TRY_ASSIGN(std::string base_url, platform::resolve_api_url(query.api.api_url));
  TRY_ASSIGN(platform::ApiClient client, platform::create_api_client(base_url, std::nullopt));
  TRY_ASSIGN(json data, platform::request_api_data(client, platform::HttpMethod::Get, path, "list styles"));
  if (data.is_object() && data.contains("items")) return data["items"];
  // The missing member becomes null, which format_style_rows refuses, while JSON output can still
  // show it.
  return json(nullptr);
}

std::string style_table_header() { return table_line({"STYLE_ID", "NAME", "TYPE", "DEFAULT_MODEL"}); }

Result<std::string> format_style_rows(const json& items) {
  // An empty array is a valid answer and gives an empty string; only another type is an error.
  if (!items.is_array()) return Error("list styles returned an invalid items field");
  std::string out;
  for (const json& style : items) {
    out += table_line({table_cell(style, "id"), table_cell(style, "name"), table_cell(style, "type"),
                       table_cell(style, "defaultModelId")});
  }
  return out;
}

Result<json> list_functions(const args::functions::FunctionsArgs& query) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(query.session));
  std::string path = query.model3d_processing ? "/api/v1/functions/model3d-processing" : "/api/v1/functions";
  path += "?app=" + platform::form_urlencode(query.app) + "&locale=" + platform::form_urlencode(query.locale);
  return platform::request_api_data(context.client, platform::HttpMethod::Get, path, "list functions");
}

std::string format_function_table(const json& functions) {
  std::string out = table_line({"FUNCTION_ID", "NAME", "DEFAULT_BINDING", "BINDINGS"});
  // Unlike the style rows, an unexpected type here is no failure: the header stands alone.
  if (!functions.is_array()) return out;
  for (const json& function : functions) {
    std::string bindings;
    if (function.is_object() && function.contains("options")) {
      // `cursor` carries the position from one call to the next and must start at 0 for each
      // function. Two ids "a" and "b" end up as "a,b" in one cell.
      std::size_t cursor = 0;
      while (auto id = next_binding_id(function["options"], cursor)) {
        if (!bindings.empty()) bindings += ',';
        bindings += escape_table_cell(*id);
      }
    }
    out += table_line(
        {table_cell(function, "id"), table_cell(function, "name"), table_cell(function, "defaultBindingId"), bindings});
  }
  return out;
}

}  // namespace tandrel::generation
