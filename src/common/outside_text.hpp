// Text from outside the program (server answers, plan and state files, URLs, names) as it may be
// shown on standard error, which is often a terminal: control characters are written out as
// escapes, so a name holding an escape sequence cannot retitle, clear or rewrite the user's
// screen, and a quoted piece is cut to a few hundred bytes, so a huge input cannot bury the advice
// of the message quoting it.
//
// Control characters are C0 (U+0000..U+001F), DEL and C1 (U+0080..U+009F, in UTF-8 the bytes
// C2 80..C2 9F). A byte 0x80..0x9F that is not part of well-formed UTF-8 is escaped too: a
// terminal reading eight-bit text takes it as a C1 control (0x9B starts a control sequence).
// Other ill-formed bytes pass unchanged; no terminal takes them as controls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tandrel {

// How many bytes of a piece of outside text a message quotes.
inline constexpr std::size_t kQuotedTextLimit = 512;

enum class LineBreaks {
  escape,  // a piece of outside text: newline and tab are written "\n" and "\t" too
  keep,    // a whole message, whose own lines and columns they are
};

// `text` with control characters written "\t", "\n", "\r", "\xHH" (C0, DEL and stray bytes
// 0x80..0x9F) or "\u{HH}" (C1); everything else unchanged.
std::string escape_controls(std::string_view text, LineBreaks breaks = LineBreaks::escape);

// The longest start of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view outside_text_head(std::string_view text, std::size_t limit = kQuotedTextLimit);

// What follows the kept start of a cut piece of `total_bytes` bytes: "…[cut from N bytes]".
std::string cut_mark(std::size_t total_bytes);

// A piece of outside text as a message quotes it: its first `limit` bytes (on a character
// boundary), escaped, with the cut mark when there was more.
std::string quote_outside(std::string_view text, std::size_t limit = kQuotedTextLimit);

// `text` when it has at most `limit` bytes; else its start and its end around a mark saying how
// much was left out, in about `limit` bytes, so what a message ends with (its advice) stays.
std::string shorten_middle(std::string_view text, std::size_t limit);

}  // namespace tandrel
