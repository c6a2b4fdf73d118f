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
  std::uint32_t page = 1;
  std::uint32_t page_size = 50;
  bool json = false;
  friend bool operator==(const NodesArgs&, const NodesArgs&) = default;
};

struct AttachArgs {
  SessionArgs session;
  std::optional<std::string> project_id;
  std::string resource_id;
  std::optional<std::string> operation_id;
  bool wait = false;
  Duration poll_interval;
  Duration timeout;
  bool json = false;
  friend bool operator==(const AttachArgs&, const AttachArgs&) = default;
};

}  // namespace tandrel::args::canvas
