// Recognition of the platform's published functions (server-side image tools). Their task
// records carry internal members, so both the printed public view and the transport's error
// wording depend on knowing whether a JSON value belongs to one of them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

// It sits below the platform library so that the transport and the front end's public view
// (public_output) share one list.
namespace tandrel::function_ids {

// Display name of a known function ID (exact, case-sensitive); none for any other text.
std::optional<std::string_view> display_name(std::string_view function_id);

// The known function ID that a value declares in `functionId`, `function_id` or `taskType`, at
// the top level or inside `requestInputs`, `inputs` or `metadata`.
std::optional<std::string> find_id(const nlohmann::json& value);

inline bool names_function(const nlohmann::json& value) { return find_id(value).has_value(); }

}  // namespace tandrel::function_ids
