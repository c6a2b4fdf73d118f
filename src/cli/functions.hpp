// The `functions` command: discover published functions, their bindings and controls.
#pragma once

#include <optional>
#include <string>

#include "cli/option_groups.hpp"

namespace tandrel::cli::functions {

struct FunctionsArgs {
  SessionArgs session;
  std::optional<std::string> function;
  bool model3d_processing = false;
  std::string app;
  std::string locale;
  bool json = false;
  friend bool operator==(const FunctionsArgs&, const FunctionsArgs&) = default;
};

// The `functions` leaf with its options.
extern const CommandSpec kCommand;

// Reads the record from the matches of `functions`.
FunctionsArgs read_command(const Matches& m);

}  // namespace tandrel::cli::functions
