// The option records of the `canvas` command family, as the parser fills them and the command
// bodies take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "args/option_groups.hpp"

namespace tandrel::args::canvas {

struct NodesArgs {
  SessionArgs session;
  std::optional<std::string> project_id;
  PageArgs pages;
  bool json = false;
  friend bool operator==(const NodesArgs&, const NodesArgs&) = default;
};

struct AttachArgs {
  SessionArgs session;
  std::optional<std::string> project_id;
  std::string resource_id;
  std::optional<std::string> operation_id;
  Observe observe;
  bool json = false;
  friend bool operator==(const AttachArgs&, const AttachArgs&) = default;
};

}  // namespace tandrel::args::canvas
