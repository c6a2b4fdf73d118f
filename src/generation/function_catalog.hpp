// The account's directory of published functions: picking one function out of it, listing a
// function's binding IDs, choosing the binding that serves a generation's model, and checking a
// request against that binding's published endpoint before anything is paid for. The directory
// is generic JSON; members the client does not read pass through untouched.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/transport.hpp"

namespace tandrel::generation {

// With no ID a copy of the whole directory; with one, a copy of the first function whose `id` is
// that exact string. Fails with "function directory returned invalid data" for a directory that
// is not an array, and "function ID is not published for the selected account and app".
Result<nlohmann::json> find_function(const nlohmann::json& directory, const std::optional<std::string>& id);

// The next string `bindingId` among a function's options from `cursor` on (elements without one
// are skipped); advances `cursor`. Nothing at the end, or when `options` is not an array.
std::optional<std::string> next_binding_id(const nlohmann::json& options, std::size_t& cursor);

// The published binding chosen for one generation.
struct BindingChoice {
  std::string function_id;  // as the command used it: --function, else the operation
  std::string binding_id;
  nlohmann::json model;  // a copy of the binding's model with its execution endpoints
};

// Fetches the directory ("published functions") and picks the binding of `model_id` in the
// function (`function`, else the operation); several bindings of the model need the function's
// default among them or an explicit `binding`.
Result<BindingChoice> choose_function_binding(const platform::ApiClient& client, std::string_view operation,
                                              std::string_view model_id, const std::optional<std::string>& function,
                                              const std::optional<std::string>& binding);

// Checks the request's model inputs against the chosen binding's endpoint for the model
// families the client knows (others, and style-library compositions, are not validated), then
// stamps functionId and bindingId into it. On error the request is left unchanged.
Status apply_published_binding(const BindingChoice& choice, nlohmann::json& request);

// apply_published_binding bound to `choice` (which must outlive it), in the form the task
// creation takes.
std::function<Status(nlohmann::json&)> binding_stamp(const BindingChoice& choice);

}  // namespace tandrel::generation
