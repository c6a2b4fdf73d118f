// The option records of the `profiles` command family, as the parser fills them and the command
// bodies take them.
#pragma once

#include <optional>
#include <string>

#include "args/option_groups.hpp"

namespace tandrel::args::profiles {

struct SetArgs {
  std::string name;
  std::string api_url;  // the profile's own API URL, not the shared --api-url override
  std::optional<std::string> web_url;
  std::optional<std::string> account_id;
  friend bool operator==(const SetArgs&, const SetArgs&) = default;
};

// Exactly one of a profile name or --legacy.
struct UseArgs {
  std::optional<std::string> name;
  bool legacy = false;
  friend bool operator==(const UseArgs&, const UseArgs&) = default;
};

}  // namespace tandrel::args::profiles
