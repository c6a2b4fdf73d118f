// The account's directory of published functions: picking one function out of it and listing a
// function's binding IDs. The directory is generic JSON; members the client does not read pass
// through untouched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace tandrel::generation {

// With no ID a copy of the whole directory; with one, a copy of the first function whose `id` is
// that exact string. Fails with "function directory returned invalid data" for a directory that
// is not an array, and "function ID is not published for the selected account and app".
Result<nlohmann::json> find_function(const nlohmann::json& directory, const std::optional<std::string>& id);

// The next string `bindingId` among a function's options from `cursor` on (elements without one
// are skipped); advances `cursor`. Nothing at the end, or when `options` is not an array.
std::optional<std::string> next_binding_id(const nlohmann::json& options, std::size_t& cursor);

}  // namespace tandrel::generation
