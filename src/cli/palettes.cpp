/*
 * Declares the palettes leaf on the shared JSON session options and reads it with that group's own
 * reader.
 */
#include "cli/palettes.hpp"

namespace tandrel::cli::palettes {

constexpr CommandSpec kCommand =
    CommandSpec::leaf("palettes", kJsonSessionArgs).with_about("List published color palettes for image generation");

JsonSessionArgs read_command(const Matches& m) { return read_json_session_args(m); }

}  // namespace tandrel::cli::palettes
