// Small ASCII text helpers shared by the readers of stored files and API answers.
#pragma once

#include <string>
#include <string_view>

namespace tandrel {

// `s` without leading and trailing ASCII white space (space, tab, line feed, carriage return,
// form feed, vertical tab).
constexpr std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// `text` with A-Z mapped to a-z and every other byte kept.
inline std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace tandrel
