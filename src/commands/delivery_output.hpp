// Writes what a delivery command body returned: a JSON document through the public view, or its
// text unchanged.
#pragma once

#include "delivery/task_commands.hpp"
#include "output/public_output.hpp"

namespace tandrel::commands {

inline Status emit_output(const Result<delivery::CommandOutput>& output) {
  if (!output) return output.error();
  if (output->document) return print_json(*output->document);
  return write_stdout(output->text);
}

}  // namespace tandrel::commands
