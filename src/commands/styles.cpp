/*
 * Sends the style listing through the same type-based dispatch as the larger families.
 */
#include "commands/styles.hpp"

#include "commands/dispatch.hpp"
#include "generation/catalog_listings.hpp"

namespace tandrel::commands {

namespace {

Result<CommandOutput> run(const cli::styles::List& c) { return generation::run_style_listing(c.args); }

}  // namespace

// A `run` overload for a further record must stand above this function to be found.
Result<CommandOutput> run_styles_command(const cli::styles::StylesCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
