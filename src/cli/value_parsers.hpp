// Value parsers of the command line beyond plain text: durations, frame rates, the upscale long
// side, 64-bit floats and integers. Each returns the value or the parser's own message, which the
// engine reports as "invalid value 'V' for '--opt <NAME>': MESSAGE".
#pragma once

#include <cstdint>
#include <string_view>

#include "args/duration.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"

namespace tandrel::cli {

using tandrel::args::Duration;

// "30s", "1500ms", "2m" (white space around the text is ignored).
Result<Duration> parse_duration_arg(std::string_view text);
// A frame rate between 0.1 and 60.
Result<float> parse_fps_arg(std::string_view text);
// Exactly "2048", "4096" or "6144".
Result<std::uint32_t> parse_long_side_arg(std::string_view text);
// The decimal float grammar (optional sign, digits, fraction, exponent; inf, infinity, nan).
Result<double> parse_f64_arg(std::string_view text);
// Decimal integers with an optional sign ("+" only for unsigned), in the standard messages.
Result<std::int64_t> parse_i64_arg(std::string_view text);
Result<std::uint64_t> parse_u64_arg(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
using tandrel::is_valid_utf8;

}  // namespace tandrel::cli
