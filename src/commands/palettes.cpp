#include "commands/palettes.hpp"

#include <nlohmann/json.hpp>

#include "commands/api_session.hpp"
#include "generation/auth_catalog.hpp"
#include "output/public_output.hpp"

namespace tandrel::commands {

Status run_palettes_command(cli::JsonSessionArgs&& args, std::span<const std::string> raw_args) {
  (void)raw_args;
  TRY_ASSIGN(nlohmann::json data, generation::list_palettes(session_options(args.session)));
  if (args.json) return print_json(data);
  return write_stdout(generation::format_palette_lines(data));
}

}  // namespace tandrel::commands
