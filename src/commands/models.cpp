#include "commands/models.hpp"

#include <nlohmann/json.hpp>

#include "generation/model_catalog.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_model_listing(const args::ModelsArgs& args, std::string_view kind) {
  TRY_ASSIGN(nlohmann::json rows, generation::list_models(args, kind));
  if (args.json) return json_output(std::move(rows));
  return text_output(generation::format_model_table(rows, generation::model_source(args)));
}

Result<CommandOutput> run_models_command(const args::ModelsArgs& args) { return run_model_listing(args, "image"); }

}  // namespace tandrel::commands
