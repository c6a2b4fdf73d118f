// Bodies of `canvas attach` and `canvas operation get|retry`: attach an existing resource as a new
// canvas operation, and query or retry an operation from its recovery receipt (a local operation
// is resumed by the upload engine instead of a plain retry).
#pragma once

#include "cli/canvas.hpp"
#include "common/result.hpp"

namespace tandrel {

Status run_canvas_attach(const cli::canvas::AttachArgs& args);

enum class OperationAction { Get, Retry };
Status run_canvas_operation(const cli::OperationArgs& args, OperationAction action);

}  // namespace tandrel
