#include "commands/styles.hpp"

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "generation/auth_catalog.hpp"

namespace tandrel::commands {

namespace {

Result<CommandOutput> run(const cli::styles::List& c) {
  const cli::styles::StylesListArgs& args = c.args;
  TRY_ASSIGN(nlohmann::json items, generation::list_styles(args));
  if (args.json) return json_output(std::move(items));
  // The header goes out even when the items are refused, so a bad answer still shows the columns.
  std::string text = generation::style_table_header();
  auto rows = generation::format_style_rows(items);
  if (!rows) return std::move(rows).error().with_output(std::move(text));
  return text_output(std::move(text) + *rows);
}

}  // namespace

Result<CommandOutput> run_styles_command(const cli::styles::StylesCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
