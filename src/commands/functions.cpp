#include "commands/functions.hpp"

#include <nlohmann/json.hpp>

#include "commands/api_session.hpp"
#include "generation/auth_catalog.hpp"
#include "generation/function_catalog.hpp"
#include "output/public_output.hpp"

namespace tandrel::commands {

Status run_functions_command(cli::functions::FunctionsArgs&& args, std::span<const std::string> raw_args) {
  (void)raw_args;
  generation::FunctionQuery query{session_options(args.session), args.app, args.locale, args.model3d_processing};
  TRY_ASSIGN(nlohmann::json data, generation::list_functions(query));
  // The 3D processing directory has another shape; it is always shown whole.
  if (args.model3d_processing) return print_json(data);
  TRY_ASSIGN(nlohmann::json found, generation::find_function(data, args.function));
  if (args.function || args.json) return print_json(found);
  return write_stdout(generation::format_function_table(found));
}

}  // namespace tandrel::commands
