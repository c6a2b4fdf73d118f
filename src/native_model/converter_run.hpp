// The parent side of a local conversion: starts the program itself as a confined converter child,
// supervises it with a time-out, and reads what it produced. The child never outlives the call.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace tandrel::native_model {

inline constexpr std::chrono::milliseconds kConverterPollInterval{30};

// The child's whole conversion: starts `program __model-convert INPUT FORMAT RESULT` with its
// standard error in `log`, waits at most `timeout` and checks what it produced. Returns the
// output file's path relative to `result_dir`. A failure names `model` (the user's name for the
// input) when given.
Result<std::string> run_converter(const std::string& program, const std::filesystem::path& input_dir,
                                  const std::string& format, const std::filesystem::path& result_dir,
                                  const std::filesystem::path& log, std::chrono::nanoseconds timeout,
                                  const std::string& model = {});

}  // namespace tandrel::native_model
