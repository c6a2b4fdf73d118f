/*
 * Passes the session arguments to the palette listing and returns its result unchanged.
 */
#include "commands/palettes.hpp"

#include "generation/catalog_listings.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_palettes_command(const args::JsonSessionArgs& args) {
  return generation::run_palette_listing(args);
}

}  // namespace tandrel::commands
