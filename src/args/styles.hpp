// The option records of the `styles` command family, as the parser fills them and the command
// bodies take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "args/option_groups.hpp"

namespace tandrel::args::styles {

// Only the API override: the library is public, so there is no session file.
struct StylesListArgs {
  ApiArgs api;
  std::optional<std::string> model;
  std::optional<std::string> query;
  std::uint16_t page_size = 50;
  bool json = false;
  friend bool operator==(const StylesListArgs&, const StylesListArgs&) = default;
};

}  // namespace tandrel::args::styles
