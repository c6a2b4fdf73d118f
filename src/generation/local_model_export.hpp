// `3d export`: an owned model downloaded as its file group (formats original and glb), or a model
// converted to OBJ or FBX by the program itself run as a confined converter child
// (native_model/converter_run.hpp), its result moved into --output-dir with one rename that never
// replaces what appeared meanwhile, and an FBX result optionally delivered to the project canvas.
#pragma once

#include "args/three_d.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// Returns what the command prints: the download document, or the export's result document with
// --json, else its one text line.
Result<CommandOutput> run_model_export(const args::three_d::ExportArgs& args);

}  // namespace tandrel::generation
