// The command dispatcher: runs one typed command line to its end.
#pragma once

#include <span>
#include <string>

#include "cli/root.hpp"
#include "common/result.hpp"

namespace tandrel {

// Runs the command of `cli` and prints what its body returns (the only place a result reaches
// standard output). `raw_args` is the unchanged process argument vector (program path first), from
// which commands with paired file/resource options re-read the order they were typed. Returns
// the error chain instead of printing it.
Status run_command(cli::Cli&& cli, std::span<const std::string> raw_args);

}  // namespace tandrel
