/*
 * Makes text from elsewhere fit to show: control characters become visible escapes, and long text
 * is cut with a note of its size. Both ways of shortening take their start from the same head
 * function, which keeps whole UTF-8 sequences. Quoting cuts first and escapes afterwards, while
 * shortening in the middle does no escaping.
 */
#include "common/outside_text.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace tandrel {

namespace {

void append_hex(std::string& out, const char* format, unsigned char byte) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, byte);
  out += buffer;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string escape_controls(std::string_view text, LineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      // Keeping line breaks spares only newline and tab; a carriage return is escaped in either
      // mode.
      if ((byte == '\n' || byte == '\t') && breaks == LineBreaks::keep) {
        out += static_cast<char>(byte);
      } else if (byte == '\t') {
        out += "\\t";
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte < 0x20 || byte == 0x7F) {
        append_hex(out, "\\x%02X", byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, i);
    // A byte that starts no valid sequence is handled alone, so the loop still advances. 0x80 to
    // 0x9F are escaped as raw control bytes; higher ones pass unchanged, so malformed input can
    // stay malformed.
    if (n == 0) {
      if (byte <= 0x9F) {
        append_hex(out, "\\x%02X", byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
    } else if (n == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F; U+009B alone starts a terminal control sequence.
      append_hex(out, "\\u{%02X}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string_view outside_text_head(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = 0;
  while (end < limit) {
    const std::size_t n = utf8_sequence_length(text, end);
    const std::size_t step = n == 0 ? 1 : n;
    // A character that would cross the limit is dropped whole: with limit 4, "abc" plus a two-byte
    // character gives "abc".
    if (end + step > limit) break;
    end += step;
  }
  return text.substr(0, end);
}

std::string cut_mark(std::size_t total_bytes) { return "…[cut from " + std::to_string(total_bytes) + " bytes]"; }

// The limit counts input bytes, so escapes and the cut mark can make the result longer.
std::string quote_outside(std::string_view text, std::size_t limit) {
  const std::string_view head = outside_text_head(text, limit);
  std::string out = escape_controls(head);
  if (head.size() < text.size()) out += cut_mark(text.size());
  return out;
}

// With 100 ASCII bytes and limit 40, the head is 20 bytes, the tail starts at 90, and 70 bytes are
// reported cut.
std::string shorten_middle(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::string_view head = outside_text_head(text, limit / 2);
  // The end starts on a character: never inside the continuation bytes of one.
  std::size_t tail_start = text.size() - limit / 4;
  // A UTF-8 character has at most three continuation bytes, so malformed text cannot push the tail
  // further.
  for (int k = 0; k < 3 && tail_start < text.size() && is_continuation(static_cast<unsigned char>(text[tail_start]));
       ++k) {
    ++tail_start;
  }
  const std::size_t left_out = tail_start - head.size();
  return std::string(head) + "…[" + std::to_string(left_out) + " bytes cut]…" + std::string(text.substr(tail_start));
}

}  // namespace tandrel
