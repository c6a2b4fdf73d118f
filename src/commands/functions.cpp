#include "commands/functions.hpp"

#include <nlohmann/json.hpp>

#include "generation/auth_catalog.hpp"
#include "generation/function_catalog.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_functions_command(const cli::functions::FunctionsArgs& args) {
  TRY_ASSIGN(nlohmann::json data, generation::list_functions(args));
  // The 3D processing directory has another shape; it is always shown whole.
  if (args.model3d_processing) return json_output(std::move(data));
  TRY_ASSIGN(nlohmann::json found, generation::find_function(data, args.function));
  if (args.function || args.json) return json_output(std::move(found));
  return text_output(generation::format_function_table(found));
}

}  // namespace tandrel::commands
