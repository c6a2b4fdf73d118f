/*
 * Answers `models` through the shared model listing, with the kind fixed to "image".
 */
#include "commands/models.hpp"

#include "generation/catalog_listings.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_models_command(const args::ModelsArgs& args) {
  return generation::run_model_listing(args, "image");
}

}  // namespace tandrel::commands
