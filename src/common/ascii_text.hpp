// Small ASCII text helpers shared by the readers of stored files, API answers and command
// arguments: trimming, lower-casing and case-blind comparison, byte by byte (no locale).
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

inline std::string ascii_trimmed(std::string_view s) { return std::string(trim_ascii_space(s)); }

// A-Z mapped to a-z; every other byte kept.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Non-empty and only ASCII letters, digits, '_' and '-': the shape of the platform's IDs.
constexpr bool is_ascii_id(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace tandrel
