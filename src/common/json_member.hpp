// Looking up a member of a JSON value that may not be an object, without throwing.
#pragma once

#include <nlohmann/json.hpp>

namespace tandrel {

// The member `key` of `object`, or null when `object` is not an object or has no such member.
inline const nlohmann::json* json_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace tandrel
