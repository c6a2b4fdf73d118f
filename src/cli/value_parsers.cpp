/*
 * Turns the text of single command-line values into numbers and durations. Syntax and digits are
 * checked by hand, and the C library is used just to convert floats whose syntax has passed.
 * Durations and frame rates drop surrounding white space first; the other parsers take the text as
 * it stands. Integer overflow is detected before the multiplication that would cause it.
 */
#include "cli/value_parsers.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "common/utf8.hpp"

namespace tandrel::cli {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unsigned decimal digits with an optional leading "+"; nullopt on any other text or overflow.
std::optional<std::uint64_t> plain_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // With v at 1844674407370955161, a next digit of 5 passes and gives the largest 64-bit value,
    // while 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Only `a` is folded, and only its ASCII letters, so `b` has to be given in lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Whether `s` follows the decimal float grammar (no white space).
bool valid_float_syntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity") || equals_ignore_case(s, "nan")) return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // `digits` counts both sides of the point, so "5." and ".5" pass and "." does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover text fails the check. "0x1p3" stops at the x and is refused here, although strtod
  // alone would accept it.
  return i == s.size();
}

}  // namespace

Result<Duration> parse_duration_arg(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  enum class Unit { Millis, Seconds, Minutes } unit;
  // "ms" has to be tested before "s": "1500ms" also ends in "s" and would leave "1500m" as the
  // count.
  if (s.ends_with("ms")) {
    unit = Unit::Millis;
    s.remove_suffix(2);
  } else if (s.ends_with("s")) {
    unit = Unit::Seconds;
    s.remove_suffix(1);
  } else if (s.ends_with("m")) {
    unit = Unit::Minutes;
    s.remove_suffix(1);
  } else {
    return Error("duration must end in ms, s, or m");
  }
  auto count = plain_u64(s);
  if (!count) return Error("duration must be a positive integer");
  if (*count == 0) return Error("duration must be positive");
  Duration d;
  switch (unit) {
    case Unit::Millis:
      // A count of 1500 gives 1 second and 500,000,000 nanoseconds.
      d.seconds = *count / 1000;
      d.nanos = static_cast<std::uint32_t>((*count % 1000) * 1'000'000);
      break;
    case Unit::Seconds:
      d.seconds = *count;
      break;
    case Unit::Minutes:
      // A minute count past 64-bit seconds means "no practical limit": cap instead of wrapping.
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      // The largest count that is still multiplied is 307445734561825860 minutes.
      d.seconds = *count > kMax / 60 ? kMax : *count * 60;
      break;
  }
  return d;
}

Result<float> parse_fps_arg(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  constexpr const char* kMessage = "FPS must be a number between 0.1 and 60";
  if (!valid_float_syntax(s)) return Error(kMessage);
  // strtof needs a terminated string, which a string_view does not promise.
  std::string buf(s);
  float v = std::strtof(buf.c_str(), nullptr);
  // "nan" passes the syntax check and would slip through both comparisons, so isfinite has to
  // catch it. "0.1" converts to exactly 0.1f and is accepted.
  if (!std::isfinite(v) || v < 0.1f || v > 60.0f) return Error(kMessage);
  return v;
}

// The whole text is compared, so "+2048" and "02048" are refused although they have the same
// numeric value.
Result<std::uint32_t> parse_long_side_arg(std::string_view text) {
  if (text == "2048") return std::uint32_t{2048};
  if (text == "4096") return std::uint32_t{4096};
  if (text == "6144") return std::uint32_t{6144};
  return Error("long-side must be 2048, 4096 or 6144");
}

// Unlike a frame rate, the result may be infinite or NaN, since there is no finite check after the
// conversion.
Result<double> parse_f64_arg(std::string_view text) {
  if (text.empty()) return Error("cannot parse float from empty string");
  if (!valid_float_syntax(text)) return Error("invalid float literal");
  std::string buf(text);
  return std::strtod(buf.c_str(), nullptr);
}

Result<std::int64_t> parse_i64_arg(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  bool negative = false;
  std::string_view s = text;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Error("invalid digit found in string");
  }
  // Accumulate as a negative number so INT64_MIN fits.
  std::int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return Error("invalid digit found in string");
    int d = c - '0';
    // With v at -922337203685477580, a next digit of 8 reaches INT64_MIN exactly, while 9 moves
    // the limit to -922337203685477579 and is refused.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
      return Error(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    v = v * 10 - d;
  }
  if (!negative) {
    // "9223372036854775808" without a minus sign lands on INT64_MIN, whose negation does not fit,
    // so it is refused before the sign is turned.
    if (v == std::numeric_limits<std::int64_t>::min()) return Error("number too large to fit in target type");
    v = -v;
  }
  return v;
}

// Only "+" is stripped, so "-1" fails at its first character as an invalid digit. Unlike
// plain_u64, this tells empty text, a bad digit and overflow apart by message.
Result<std::uint64_t> parse_u64_arg(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view s = text;
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty()) return Error("invalid digit found in string");
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return Error("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return Error("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tandrel::cli
