// The public view of everything the program prints as JSON: tasks of the platform's published
// functions are cut down to a fixed set of members, so request inputs, prompts and internal error
// details never reach the output. Generic JSON values (nlohmann::json) keep their keys sorted.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace tandrel {

// The public view of any JSON value; never changes its input.
nlohmann::json to_public_json(const nlohmann::json& value);

// The public view of one task of a known published function.
nlohmann::json public_function_task_view(const nlohmann::json& task, std::string_view function_id);

// The public view of a quote (no token).
nlohmann::json public_quote_view(const nlohmann::json& quote);

// The listed members of `source` whose values are scalars (null, booleans, numbers, texts).
nlohmann::json copy_scalar_keys(const nlohmann::json& source, std::span<const std::string_view> keys);

// The known function ID that a value declares, if any.
std::optional<std::string> find_function_id(const nlohmann::json& value);
bool is_function_task(const nlohmann::json& value);
std::optional<std::string_view> function_display_name(std::string_view function_id);

// Prints the public view of `value` as pretty JSON (two-space indentation) and a newline on
// standard output. Fails when the text cannot be rendered or written.
[[nodiscard]] Status print_json(const nlohmann::json& value);

// Renders the public view as print_json does, without printing it.
Result<std::string> render_json(const nlohmann::json& value);

// Writes bytes to standard output; a failed write (closed pipe, full disk) is an error.
[[nodiscard]] Status write_stdout(std::string_view text);

// Flushes standard output; reports a write failure that happened at any time during the run.
[[nodiscard]] Status flush_stdout();

// The word with its first character upper-cased (full Unicode mapping) and the rest unchanged.
std::string capitalize_kind_label(std::string_view word);

}  // namespace tandrel
