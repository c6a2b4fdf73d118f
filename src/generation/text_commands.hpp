// Tasks whose result is a text: `text generate` (a generation task of a published text model),
// `text beautify` (the platform's prompt conversion function) and `image reverse-prompt` (the
// platform's image prompt reverse function). Each is quoted and created once, optionally waited
// for, and its text printed and saved exactly as the platform wrote it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "args/image_server_tools.hpp"
#include "args/text.hpp"
#include "common/result.hpp"
#include "delivery/references.hpp"
#include "output/command_output.hpp"

namespace tandrel::generation {

// The text of a finished task: the first of result, result.text, result.content,
// result.outputText, result.output_text, result.output.text, result.output.content and
// result.output that is a string holding more than white space, taken whole and untrimmed.
std::optional<std::string> extract_task_text(const nlohmann::json& task);

// Writes exactly `text`, nothing added, creating missing parent directories. The file appears
// complete or not at all; without `overwrite` a file that appeared since the command's own check
// is kept ("open {path}: ...").
Status write_text_output(const std::filesystem::path& path, std::string_view text, bool overwrite);

// `text generate`; `references` are the typed --reference-file and --reference-resource values in
// command-line order.
Result<CommandOutput> run_text_generate(const args::text::TextArgs& args,
                                        std::vector<delivery::ReferenceInput> references);

// `text beautify`.
Result<CommandOutput> run_text_beautify(const args::text::BeautifyArgs& args);

// `image reverse-prompt`.
Result<CommandOutput> run_reverse_prompt(const args::image::ReversePromptArgs& args);

}  // namespace tandrel::generation
