/*
 * Exposes the shared models option group and its reader as one command.
 */
#include "cli/models.hpp"

namespace tandrel::cli::models {

constexpr CommandSpec kCommand = CommandSpec::leaf("models", kModelsArgs);

ModelsArgs read_command(const Matches& m) { return read_models_args(m); }

}  // namespace tandrel::cli::models
