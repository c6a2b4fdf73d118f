/*
 * Forwards the parsed arguments straight to the function listing, with no subcommand to choose.
 */
#include "commands/functions.hpp"

#include "generation/catalog_listings.hpp"

namespace tandrel::commands {

Result<CommandOutput> run_functions_command(const cli::functions::FunctionsArgs& args) {
  return generation::run_function_listing(args);
}

}  // namespace tandrel::commands
