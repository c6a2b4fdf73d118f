// `image relight-config`: the platform's relighting configuration, which `image relight` is checked
// against before its quote, printed as one JSON document.
#pragma once

#include "args/option_groups.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

Result<CommandOutput> run_relight_config(const args::SessionArgs& args);

}  // namespace tandrel::generation
