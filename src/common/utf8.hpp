// UTF-8 checks and white-space trimming for text that comes from outside (environment variables,
// paths, files, typed options).
#pragma once

#include <cstddef>
#include <string_view>

namespace tandrel {

// Length of the well-formed UTF-8 sequence starting at `text[at]` (1 for ASCII), or 0 when the
// bytes there are not UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space property), as users
// and the platform mean "trimmed".
std::string_view trim_unicode_space(std::string_view text);

// The number of code points of `text`; each byte of an ill-formed sequence counts as one.
std::size_t count_code_points(std::string_view text);

}  // namespace tandrel
