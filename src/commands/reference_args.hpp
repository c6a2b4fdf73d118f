// Paired file and resource reference options (`--reference-file` beside `--reference-resource`,
// and the same rule for other stems) re-read from the raw argument vector in typed order.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "delivery/reference_input.hpp"

namespace tandrel::commands {

// The options "--STEM-file" and "--STEM-resource" in the order typed; `files` and `resources`
// are the parsed values, used only when the argument vector names neither option.
Result<std::vector<delivery::ReferenceInput>> parse_paired_file_resource_args(
    std::span<const std::string> raw_args, std::span<const std::filesystem::path> files,
    std::span<const std::string> resources, std::string_view stem);

// The stem "reference".
Result<std::vector<delivery::ReferenceInput>> parse_reference_args(std::span<const std::string> raw_args,
                                                                   std::span<const std::filesystem::path> files,
                                                                   std::span<const std::string> resources);

}  // namespace tandrel::commands
