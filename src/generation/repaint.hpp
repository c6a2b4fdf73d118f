// `image repaint`: the editable area of an owned image, given as an owned PNG mask, repainted
// after a prompt through the platform's repaint endpoints. No canvas and no receipt; every check
// of the options comes before the quote, and a finished result that does not fit the requested
// output is never fetched again by submitting: the message names the task to recover.
#pragma once

#include "args/image_server_tools.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

inline constexpr std::size_t kMaxRepaintPromptCharacters = 32000;

Result<CommandOutput> run_repaint(const args::image::RepaintArgs& args);

}  // namespace tandrel::generation
