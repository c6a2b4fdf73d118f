// `3d export`: an owned model downloaded as its file group (formats original and glb), or a model
// converted to OBJ or FBX by the program itself run as a confined converter child, supervised
// with a time-out, its result moved into --output-dir with one rename that never replaces what
// appeared meanwhile, and an FBX result optionally delivered to the project canvas.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "args/three_d.hpp"
#include "common/result.hpp"
#include "output/command_output.hpp"

namespace tandrel::commands {

inline constexpr std::uint64_t kLocalModelMaxBytes = 268'435'456;
inline constexpr std::chrono::milliseconds kConverterPollInterval{30};

// Returns what the command prints: the download document, or the export's result document with
// --json, else its one text line.
Result<CommandOutput> run_model_export(const args::three_d::ExportArgs& args);

// The child's whole conversion: starts `program __model-convert INPUT FORMAT RESULT` with its
// standard error in `log`, waits at most `timeout` and checks what it produced. Returns the
// output file's path relative to `result_dir`. The child never outlives the call. A failure
// names `model` (the user's name for the input) when given.
Result<std::string> run_converter(const std::string& program, const std::filesystem::path& input_dir,
                                  const std::string& format, const std::filesystem::path& result_dir,
                                  const std::filesystem::path& log, std::chrono::nanoseconds timeout,
                                  const std::string& model = {});

// Moves the finished result directory to `output_dir` unless something is there by now, in which
// case (as after any failed move) the converted files stay where they are and the error names
// them.
Status install_export_result(const std::filesystem::path& result_dir, const std::filesystem::path& output_dir);

}  // namespace tandrel::commands
