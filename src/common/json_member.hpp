// Looking up a member of a JSON value that may not be an object, without throwing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tandrel {

// The member `key` of `object`, or null when `object` is not an object or has no such member.
inline const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A copy of the member `key`, or a JSON null when there is none: for answers passed on whole.
inline nlohmann::json member_or_null(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = json_member(object, key);
  return value != nullptr ? *value : nlohmann::json(nullptr);
}

// The member `key` when it is a string, else null.
inline const std::string* json_string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = json_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The member `key` when it is an object, else null.
inline const nlohmann::json* json_object_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = json_member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

}  // namespace tandrel
