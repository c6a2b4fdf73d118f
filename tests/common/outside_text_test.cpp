#include "common/outside_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel {
namespace {

TEST(OutsideText, ControlCharactersAreEscaped) {
  struct Case {
    std::string text;
    std::string piece;    // LineBreaks::escape
    std::string message;  // LineBreaks::keep
  };
  const std::vector<Case> cases = {
      {"plain ascii, ünïcode ✓ 🐉", "plain ascii, ünïcode ✓ 🐉", "plain ascii, ünïcode ✓ 🐉"},
      {"title \x1b]0;owned\x07 clear \x1b[2J", "title \\x1B]0;owned\\x07 clear \\x1B[2J",
       "title \\x1B]0;owned\\x07 clear \\x1B[2J"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd", "a\tb\nc\\rd"},
      {std::string("nul\0end", 7), "nul\\x00end", "nul\\x00end"},
      {"del\x7f us\x1f", "del\\x7F us\\x1F", "del\\x7F us\\x1F"},
      // C1 in UTF-8, U+009B (CSI) among them; U+00A0 is no control.
      {"\xc2\x80 \xc2\x9b"
       "31m \xc2\x9f \xc2\xa0",
       "\\u{80} \\u{9B}31m \\u{9F} \xc2\xa0", "\\u{80} \\u{9B}31m \\u{9F} \xc2\xa0"},
      // Stray bytes 0x80..0x9F are C1 to an eight-bit terminal; other ill-formed bytes pass.
      {"\x9b"
       "31m \x80 \xff \xe9t\xe9 \xa0",
       "\\x9B31m \\x80 \xff \xe9t\xe9 \xa0", "\\x9B31m \\x80 \xff \xe9t\xe9 \xa0"},
      // A truncated or overlong sequence is no character: its continuation bytes are stray.
      {"\xe2\x9b \xc0\x9b", "\xe2\\x9B \xc0\\x9B", "\xe2\\x9B \xc0\\x9B"},
      // Continuation bytes inside well-formed characters stay (U+201B, U+1F49B).
      {"\xe2\x80\x9b \xf0\x9f\x92\x9b", "\xe2\x80\x9b \xf0\x9f\x92\x9b", "\xe2\x80\x9b \xf0\x9f\x92\x9b"},
      // An escape already written stays as it is: escaping twice changes nothing more.
      {"\\x1B[2J", "\\x1B[2J", "\\x1B[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(escape_controls(c.text), c.piece);
    EXPECT_EQ(escape_controls(c.text, LineBreaks::keep), c.message);
    EXPECT_EQ(escape_controls(c.piece), c.piece);
  }
}

TEST(OutsideText, LongPiecesAreCutOnACharacterBoundaryWithAMark) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd…[cut from 5 bytes]"},
      // "é" is two bytes and "🐉" four: neither is split.
      {"abcé", 4, "abc…[cut from 5 bytes]"},
      {"a🐉", 4, "a…[cut from 5 bytes]"},
      {"🐉🐉", 4, "🐉…[cut from 8 bytes]"},
      // Ill-formed bytes count one each.
      {"ab\xff\xffz", 4, "ab\xff\xff…[cut from 5 bytes]"},
      // The limit is on the text kept; its escapes are shown whole.
      {"\x1b\x1b\x1b\x1b\x1b", 4, "\\x1B\\x1B\\x1B\\x1B…[cut from 5 bytes]"},
      {"a\nb", 4, "a\\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote_outside(c.text, c.limit), c.quoted);
  }
  const std::string huge(10 << 20, 'x');
  const std::string quoted = quote_outside(huge);
  EXPECT_EQ(quoted, std::string(kQuotedTextLimit, 'x') + "…[cut from 10485760 bytes]");
}

TEST(OutsideText, ShorteningKeepsTheStartAndTheEnd) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"short enough", 12, "short enough"},
      {"0123456789abcdefghij; retry with X", 16, "01234567…[22 bytes cut]…th X"},
      // Neither end splits a character.
      {"0123456éééééééé🐉end", 16, "0123456…[20 bytes cut]…end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(shorten_middle(c.text, c.limit), c.shown);
  }
  const std::string message = std::string(10 << 20, 'a') + "; recover with tasks get --task-id T";
  const std::string shown = shorten_middle(message, 4096);
  EXPECT_LT(shown.size(), 4096u + 64);
  EXPECT_TRUE(shown.ends_with("; recover with tasks get --task-id T")) << shown.substr(shown.size() - 100);
}

}  // namespace
}  // namespace tandrel
