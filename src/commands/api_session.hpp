// The session options every API arm hands to the platform layer (open_api_context and the
// commands built on it), taken from the parsed --session-file / --api-url group.
#pragma once

#include "cli/option_groups.hpp"
#include "platform/project_context.hpp"

namespace tandrel::commands {

inline platform::SessionOptions session_options(const cli::SessionArgs& args) {
  return platform::SessionOptions{args.session_file, args.api.api_url};
}

}  // namespace tandrel::commands
