#include "commands/styles.hpp"

#include <nlohmann/json.hpp>

#include "generation/auth_catalog.hpp"
#include "output/public_output.hpp"

namespace tandrel::commands {

Status run_styles_command(cli::styles::StylesCommand&& command, std::span<const std::string> raw_args) {
  (void)raw_args;
  cli::styles::StylesListArgs& args = std::get<cli::styles::List>(command).args;
  generation::StyleQuery query{args.api.api_url, args.model, args.query, args.page_size};
  TRY_ASSIGN(nlohmann::json items, generation::list_styles(query));
  if (args.json) return print_json(items);
  // The header goes out before the items are checked, so a bad answer still shows the columns.
  TRY(write_stdout(generation::style_table_header()));
  TRY_ASSIGN(std::string rows, generation::format_style_rows(items));
  return write_stdout(rows);
}

}  // namespace tandrel::commands
