// Bodies of `canvas attach` and `canvas operation get|retry`: attach an existing resource as a new
// canvas operation, and query or retry an operation from its recovery receipt (a local operation
// is resumed by the upload engine instead of a plain retry).
#pragma once

#include "args/canvas.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::delivery {

Result<CommandOutput> run_canvas_attach(const args::canvas::AttachArgs& args);

enum class OperationAction { Get, Retry };
Result<CommandOutput> run_canvas_operation(const args::OperationArgs& args, OperationAction action);

}  // namespace tandrel::delivery
