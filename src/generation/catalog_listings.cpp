/*
 * Joins the catalogue fetchers to their formatters, one function per listing. The data is fetched
 * first, so a failed request returns before output is built; then the options decide between
 * moving the JSON out and formatting it.
 */
#include "generation/catalog_listings.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "generation/auth_catalog.hpp"
#include "generation/function_catalog.hpp"
#include "generation/model_catalog.hpp"

namespace tandrel::generation {

Result<CommandOutput> run_model_listing(const args::ModelsArgs& args, std::string_view kind) {
  TRY_ASSIGN(nlohmann::json rows, list_models(args, kind));
  if (args.json) return json_output(std::move(rows));
  return text_output(format_model_table(rows, model_source(args)));
}

Result<CommandOutput> run_palette_listing(const args::JsonSessionArgs& args) {
  TRY_ASSIGN(nlohmann::json data, list_palettes(args.session));
  if (args.json) return json_output(std::move(data));
  return text_output(format_palette_lines(data));
}

Result<CommandOutput> run_style_listing(const args::styles::StylesListArgs& args) {
  TRY_ASSIGN(nlohmann::json items, list_styles(args));
  if (args.json) return json_output(std::move(items));
  std::string text = style_table_header();
  // Kept as a result rather than unwrapped by TRY_ASSIGN, because the header has to be attached to
  // the error before it is returned.
  auto rows = format_style_rows(items);
  if (!rows) return std::move(rows).error().with_output(std::move(text));
  return text_output(std::move(text) + *rows);
}

Result<CommandOutput> run_function_listing(const args::functions::FunctionsArgs& args) {
  TRY_ASSIGN(nlohmann::json data, list_functions(args));
  if (args.model3d_processing) return json_output(std::move(data));
  // The narrowing comes before the choice of format, so --json and the text table both work on
  // what find_function returned.
  TRY_ASSIGN(nlohmann::json found, find_function(data, args.function));
  if (args.function || args.json) return json_output(std::move(found));
  return text_output(format_function_table(found));
}

}  // namespace tandrel::generation
