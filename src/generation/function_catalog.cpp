#include "generation/function_catalog.hpp"

#include <nlohmann/json.hpp>

namespace tandrel::generation {

using nlohmann::json;

Result<json> find_function(const json& directory, const std::optional<std::string>& id) {
  if (!directory.is_array()) return Error("function directory returned invalid data");
  if (!id) return directory;
  for (const json& function : directory) {
    if (!function.is_object()) continue;
    auto it = function.find("id");
    if (it != function.end() && it->is_string() && it->get_ref<const std::string&>() == *id) return function;
  }
  return Error("function " + *id + " is not published for the selected account and app");
}

std::optional<std::string> next_binding_id(const json& options, std::size_t& cursor) {
  if (!options.is_array()) return std::nullopt;
  while (cursor < options.size()) {
    const json& option = options[cursor++];
    if (!option.is_object()) continue;
    auto it = option.find("bindingId");
    if (it != option.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace tandrel::generation
