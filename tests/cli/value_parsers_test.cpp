// The custom value parsers: each accepted form and each rejection with its fixed message.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/value_parsers.hpp"

namespace tandrel::cli {
namespace {

// The unit is judged before the number: 10M gets the unit message although its digits are fine.
// Outer spaces are trimmed but inner ones are not, so " 30s " passes and "5 s" fails on its
// number.
TEST(DurationParser, AcceptsAndRejects) {
  struct Ok {
    std::string text;
    Duration want;
  };
  // Sub-second input is split into seconds and nanoseconds: 1500ms becomes 1 and 500,000,000. In
  // the last row the minutes times 60 come to 18446744073709551660, which is 45 more than 64 bits
  // can hold.
  const Ok ok[] = {
      {" 30s ", {30, 0}},
      {"+5s", {5, 0}},
      {"1500ms", {1, 500'000'000}},
      {"5ms", {0, 5'000'000}},
      {"2m", {120, 0}},
      {"\u00a010s\u3000", {10, 0}},
      {"18446744073709551615s", {18446744073709551615ull, 0}},
      {"307445734561825861m", {18446744073709551615ull, 0}},  // saturates instead of wrapping
  };
  for (const auto& c : ok) {
    auto d = parse_duration_arg(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().full();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  // A number that does not fit in 64 bits is reported as not being an integer; it is not clamped.
  // Clamping applies to the conversion from minutes to seconds.
  const Bad bad[] = {
      {"5 s", "duration must be a positive integer"},
      {"1.5s", "duration must be a positive integer"},
      {"ms", "duration must be a positive integer"},
      {"-5s", "duration must be a positive integer"},
      {"++5s", "duration must be a positive integer"},
      {"18446744073709551616s", "duration must be a positive integer"},
      {"10M", "duration must end in ms, s, or m"},
      {"10h", "duration must end in ms, s, or m"},
      {"", "duration must end in ms, s, or m"},
      {"10", "duration must end in ms, s, or m"},
      {"0s", "duration must be positive"},
      {"0m", "duration must be positive"},
      {"0ms", "duration must be positive"},
  };
  for (const auto& c : bad) {
    auto d = parse_duration_arg(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().full(), c.message) << c.text;
  }
}

TEST(DurationParser, ConvertsWithoutOverflow) {
  EXPECT_EQ((Duration{1, 500'000'000}.to_chrono()), std::chrono::milliseconds(1500));
  // A signed 64-bit nanosecond count reaches about 292 years, far less than this many seconds, so
  // the conversion has to stop at the maximum.
  EXPECT_EQ((Duration{18446744073709551615ull, 0}.to_chrono()), std::chrono::nanoseconds::max());
  // The true product would be 1000 times the largest 64-bit value; the result stays at that limit
  // instead of wrapping.
  EXPECT_EQ((Duration{18446744073709551615ull, 0}.total_millis()), 18446744073709551615ull);
}

TEST(FpsParser, AcceptsAndRejects) {
  // Both limits are included: 0.1 is the lower edge, and 60 and 6e1 are the upper one.
  for (std::string text : {"0.1", " 60 ", "12.5", "+1", "6e1"}) {
    auto v = parse_fps_arg(text);
    EXPECT_TRUE(v) << text;
  }
  EXPECT_EQ(*parse_fps_arg("12.5"), 12.5f);
  // NaN compares false with everything, so a check for "below 0.1 or above 60" would let it
  // through; it has to be refused explicitly.
  for (std::string text : {"0.09", "60.01", "inf", "nan", "-1", "", "abc", "1 2", "0x10"}) {
    auto v = parse_fps_arg(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().full(), "FPS must be a number between 0.1 and 60") << text;
  }
}

TEST(LongSideParser, ExactTextsOnly) {
  EXPECT_EQ(*parse_long_side_arg("2048"), 2048u);
  EXPECT_EQ(*parse_long_side_arg("4096"), 4096u);
  EXPECT_EQ(*parse_long_side_arg("6144"), 6144u);
  // The text itself must match, so 2048.0 and +2048 fail even though they have the right numeric
  // value.
  for (std::string text : {" 2048", "2048 ", "2048.0", "1024", "+2048", ""}) {
    auto v = parse_long_side_arg(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().full(), "long-side must be 2048, 4096 or 6144");
  }
}

TEST(FloatParser, Grammar) {
  struct Ok {
    std::string text;
    double want;
  };
  const Ok ok[] = {{"0", 0}, {"-1.5", -1.5}, {"+2.", 2}, {".5", 0.5}, {"1e3", 1000}, {"1E-2", 0.01}, {"2.5e+1", 25}};
  for (const auto& c : ok) {
    auto v = parse_f64_arg(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_DOUBLE_EQ(*v, c.want) << c.text;
  }
  for (std::string text : {"inf", "-Infinity", "INF", "+nan", "NaN"}) {
    auto v = parse_f64_arg(text);
    ASSERT_TRUE(v) << text;
    // Checks just that the result is not finite; the sign of an infinity is not compared.
    EXPECT_TRUE(std::isinf(*v) || std::isnan(*v)) << text;
  }
  EXPECT_EQ(parse_f64_arg("").error().full(), "cannot parse float from empty string");
  // Unlike durations and FPS, plain floats are not trimmed, so a space on either side is an error.
  // Hexadecimal forms, which strtod would accept, are refused too.
  for (std::string text : {" 1", "1 ", ".", "e5", "1e", "1e+", "0x1p3", "1,5", "--1", "infinit", "1.2.3"}) {
    auto v = parse_f64_arg(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().full(), "invalid float literal") << text;
  }
}

TEST(IntegerParser, StandardMessages) {
  EXPECT_EQ(*parse_i64_arg("+7"), 7);
  EXPECT_EQ(*parse_i64_arg("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*parse_i64_arg("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*parse_u64_arg("18446744073709551615"), UINT64_MAX);
  struct Bad {
    std::string text;
    bool is_unsigned;
    std::string message;
  };
  // A minus sign is a bad digit for the unsigned parser, so -1 gives the digit message there and
  // not the too-small one.
  const Bad bad[] = {
      {"", false, "cannot parse integer from empty string"},
      {"-", false, "invalid digit found in string"},
      {"1a", false, "invalid digit found in string"},
      {" 1", false, "invalid digit found in string"},
      {"9223372036854775808", false, "number too large to fit in target type"},
      {"-9223372036854775809", false, "number too small to fit in target type"},
      {"-1", true, "invalid digit found in string"},
      {"18446744073709551616", true, "number too large to fit in target type"},
  };
  for (const auto& c : bad) {
    // Reads the error directly, so a row added to this table must be one that the chosen parser
    // refuses.
    std::string got = c.is_unsigned ? parse_u64_arg(c.text).error().full() : parse_i64_arg(c.text).error().full();
    EXPECT_EQ(got, c.message) << c.text;
  }
}

TEST(Utf8Check, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  // Covers characters of two, three and four bytes.
  EXPECT_TRUE(is_valid_utf8("\u00e9\u4e2d\U0001F600"));
  // In order: a byte that cannot occur, two overlong forms, a surrogate, a code point above
  // U+10FFFF and a sequence cut short.
  for (std::string bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

}  // namespace
}  // namespace tandrel::cli
