#include "commands/models.hpp"

#include <nlohmann/json.hpp>

#include "commands/api_session.hpp"
#include "generation/models.hpp"
#include "output/public_output.hpp"

namespace tandrel::commands {

Status run_model_listing(const cli::ModelsArgs& args, std::string_view kind) {
  generation::ModelListOptions options;
  options.session = session_options(args.session);
  options.source = args.builtin     ? generation::ModelSource::builtin
                   : args.technical ? generation::ModelSource::technical
                                    : generation::ModelSource::published;
  TRY_ASSIGN(nlohmann::json rows, generation::list_models(options, kind));
  if (args.json) return print_json(rows);
  return write_stdout(generation::format_model_table(rows, options.source));
}

Status run_models_command(cli::ModelsArgs&& args, std::span<const std::string> raw_args) {
  (void)raw_args;
  return run_model_listing(args, "image");
}

}  // namespace tandrel::commands
