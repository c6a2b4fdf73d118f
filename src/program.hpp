// The process entry behind main: the hidden converter route, the normal parse-and-dispatch route,
// the one error line on standard error and the exit status.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "native_model/model_export.hpp"

namespace tandrel {

inline constexpr std::string_view kConverterRouteArg = native_model::kConverterRouteArg;

// The converter: input directory, output format text, output directory -> produced file.
using NativeConverter = std::function<Result<std::filesystem::path>(const std::filesystem::path&, const std::string&,
                                                                    const std::filesystem::path&)>;

// `PROGRAM __model-convert IN FORMAT OUT`: converts and writes OUT/native-export.json.
Status run_converter_route(std::span<const std::string> args, const NativeConverter& convert);

// The path of `produced` relative to `output_dir` (whole leading components removed).
Result<std::string> relative_export_name(const std::filesystem::path& output_dir,
                                         const std::filesystem::path& produced);

// The most of one part of an error's chain the error line shows (shorten_middle).
inline constexpr std::size_t kErrorPartLimit = 4096;

// "tandrel-cli: " and the whole chain, with a newline; a part longer than kErrorPartLimit is
// shown by its start and its end.
std::string error_line(const Error& error);
// 2 for a failed portrait geometry check (its error kind), else 1.
int exit_code_for(const Error& error);

// Everything main does; returns the exit status.
int run_program(std::span<const std::string> args);

}  // namespace tandrel
