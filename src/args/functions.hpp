// The option record of the `functions` command, as the parser fills it and the command body takes it.
#pragma once

#include <optional>
#include <string>

#include "args/option_groups.hpp"

namespace tandrel::args::functions {

struct FunctionsArgs {
  SessionArgs session;
  std::optional<std::string> function;
  bool model3d_processing = false;
  std::string app;
  std::string locale;
  bool json = false;
  friend bool operator==(const FunctionsArgs&, const FunctionsArgs&) = default;
};

}  // namespace tandrel::args::functions
