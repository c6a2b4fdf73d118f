/*
 * Recognises a fixed table of function IDs inside JSON values and maps each ID to its display
 * name. find_id tries the value's own members first and then the same members one level down in
 * three named containers, while display_name decides whether a text counts as an ID at all.
 */
#include "common/function_ids.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace tandrel::function_ids {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFunctions{{
    {"image_strong_cutout", "超强AI抠图"},
    {"image_panorama", "720 全景"},
    {"image_relight", "打光"},
    {"image_multi_angle", "多角度"},
}};

constexpr std::array<std::string_view, 3> kIdMembers{"functionId", "function_id", "taskType"};
constexpr std::array<std::string_view, 3> kContainers{"requestInputs", "inputs", "metadata"};

std::optional<std::string> known_id_member(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  for (auto member : kIdMembers) {
    auto it = object.find(member);
    if (it == object.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    // An unlisted text does not end the search: with functionId "x" and taskType "image_relight",
    // the result is "image_relight".
    if (display_name(text)) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> display_name(std::string_view function_id) {
  for (const auto& [id, name] : kFunctions) {
    if (id == function_id) return name;
  }
  return std::nullopt;
}

std::optional<std::string> find_id(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  if (auto id = known_id_member(value)) return id;
  for (auto container : kContainers) {
    auto it = value.find(container);
    if (it == value.end()) continue;
    // A container that is not an object gives nothing, and the next one is tried.
    if (auto id = known_id_member(*it)) return id;
  }
  return std::nullopt;
}

}  // namespace tandrel::function_ids
