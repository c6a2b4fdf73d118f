#include "commands/palettes.hpp"

#include <nlohmann/json.hpp>

#include "generation/auth_catalog.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_palettes_command(const args::JsonSessionArgs& args) {
  TRY_ASSIGN(nlohmann::json data, generation::list_palettes(args.session));
  if (args.json) return json_output(std::move(data));
  return text_output(generation::format_palette_lines(data));
}

}  // namespace tandrel::commands
