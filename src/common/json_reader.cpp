/*
 * Parses JSON text into a tree of nodes that record where they stood, and reads typed values and
 * records out of that tree with errors that give line and column. Parser descends recursively over
 * one shared index and stops at the first error. Text after the root value is only noted in the
 * Document, so that decode_document can report a decoding error before it. read_record matches
 * members to fields and hands each value to its field's reader, usually ending in a read_value
 * overload; to_generic and from_generic convert between nodes and nlohmann values.
 */
#include "common/json_reader.hpp"

#include "common/outside_text.hpp"
#include "common/utf8.hpp"

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace tandrel::json_reader {

// Scans in document order, which suits small objects. The pointer leads into this node's own
// member list and is valid only as long as that list stays unchanged.
const Node* Node::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Error error_at(std::string message, Position where) {
  message += " at line " + std::to_string(where.line) + " column " + std::to_string(where.column);
  return Error(std::move(message));
}

// parse_document succeeds even when more text follows the root value; a caller that wants exactly
// one value must also ask here.
Status Document::expect_end() const {
  if (has_trailing_) return error_at("trailing characters", trailing_);
  return ok_status();
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t utf8_sequence(std::string_view s, std::size_t i) { return utf8_sequence_length(s, i); }

// cp must not be a surrogate; parse_string has joined or refused those before. U+00E9 takes the
// second branch and gives the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Shortest round-trip spelling, written the way the messages show floats ("1.0", "1e21").
std::string format_float(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // to_chars writes an exponent with a sign and at least two digits. The plus sign and leading
  // zeros are dropped here: "1e+21" becomes "1e21" and "1e-07" becomes "1e-7".
  auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  // A whole number gets ".0", so that the message cannot be read as speaking of an integer.
  if (s.find('.') == std::string::npos && s.find("inf") == std::string::npos && s.find("nan") == std::string::npos) {
    s += ".0";
  }
  return s;
}

// The text is cut before it is escaped, so the cut never falls inside an escape sequence. Bytes
// from 0x80 up are copied as they are, which keeps UTF-8 characters readable.
std::string debug_quote(std::string_view s) {
  const std::string_view kept = outside_text_head(s);
  std::string out = "\"";
  for (unsigned char c : kept) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  // The mark gets the size of the full text, not of the part that was kept.
  if (kept.size() < s.size()) out += cut_mark(s.size());
  out += "\"";
  return out;
}

// A key or name from the document as messages quote it: "`name`", escaped and cut.
std::string tick_quote(std::string_view s) { return "`" + quote_outside(s) + "`"; }

}  // namespace

// Serves for one run, since the index and line counters only move forward. Each parse method
// starts with i_ on the first character of its item and leaves it just past the last one. On an
// error i_ stays where the reported position was taken.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

  Result<Document> run() {
    // Under any other setting a byte order mark stays in the text and fails as "expected value",
    // because its first byte starts no JSON value.
    if (options_.bom == Bom::strip && text_.substr(0, 3) == "\xEF\xBB\xBF") {
      // The mark is not part of the content; positions count from after it.
      text_.remove_prefix(3);
    }
    Document doc;
    skip_ws();
    TRY(parse_value(doc.root_, 0));
    skip_ws();
    // Recorded rather than refused, so that the caller can decode the root first; expect_end turns
    // it into an error.
    if (i_ < text_.size()) {
      doc.has_trailing_ = true;
      doc.trailing_ = peek_position();
    }
    return doc;
  }

 private:
  // The column is the number of bytes of the line already consumed, so it is 0 at the start of a
  // line, and a two-byte character counts twice.
  Position position() const { return Position{line_, i_ - line_start_}; }
  // Points at the next unread character instead: in "[x" with i_ = 1, position gives column 1 and
  // this gives 2, the x itself. At the end of the text the two are equal.
  Position peek_position() const { return Position{line_, std::min(i_ + 1, text_.size()) - line_start_}; }
  Error fail(std::string msg) const { return error_at(std::move(msg), position()); }
  Error fail_peek(std::string msg) const { return error_at(std::move(msg), peek_position()); }

  void skip_ws() {
    while (i_ < text_.size() && is_ws(text_[i_])) {
      // Counting lines here is enough, because a raw newline is legal only between tokens;
      // parse_string refuses it as a control character.
      if (text_[i_] == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      }
      ++i_;
    }
  }

  // depth is the number of containers around the value, and only a bracket raises it. begin_ and
  // end_ enclose the value: "true" at the start of a line runs from column 0 to 4.
  Status parse_value(Node& node, std::size_t depth) {
    if (i_ >= text_.size()) return fail("EOF while parsing a value");
    node.begin_ = position();
    char c = text_[i_];
    switch (c) {
      case 'n':
        TRY(parse_ident("null"));
        node.kind_ = Kind::null;
        break;
      case 't':
        TRY(parse_ident("true"));
        node.kind_ = Kind::boolean;
        node.boolean_ = true;
        break;
      case 'f':
        TRY(parse_ident("false"));
        node.kind_ = Kind::boolean;
        node.boolean_ = false;
        break;
      case '"':
        // A quote alone settles the kind; the content is unescaped straight into the node, which
        // thus keeps no view of the source text.
        node.kind_ = Kind::string;
        TRY(parse_string(node.string_));
        break;
      case '[':
        TRY(parse_array(node, depth + 1));
        break;
      case '{':
        TRY(parse_object(node, depth + 1));
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          TRY(parse_number(node));
        } else {
          return fail_peek("expected value");
        }
    }
    node.end_ = position();
    return ok_status();
  }

  // The character is consumed before it is compared, so the error column includes the wrong one.
  // Only the word itself is checked: in "truex" the x is left for the caller to refuse.
  Status parse_ident(std::string_view word) {
    for (char expected : word) {
      if (i_ >= text_.size()) return fail("EOF while parsing a value");
      char c = text_[i_++];
      if (c != expected) return fail("expected ident");
    }
    return ok_status();
  }

  bool at_digit() const { return i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9'; }

  // Where a number must go on with a digit; the error stands past the character that is not one.
  Status require_digit() {
    if (at_digit()) return ok_status();
    if (i_ >= text_.size()) return fail("EOF while parsing a value");
    ++i_;
    return fail("invalid number");
  }

  // Walks the JSON grammar by hand first, because from_chars alone would accept spellings JSON
  // forbids, such as "1.". Only then is the spelled text converted, as an integer if it has
  // neither fraction nor exponent.
  Status parse_number(Node& node) {
    std::size_t start = i_;
    bool negative = false;
    if (text_[i_] == '-') {
      negative = true;
      ++i_;
    }
    TRY(require_digit());
    // Reading text_[i_] is in range here, since require_digit has just found a digit there.
    if (text_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" fails with the column just past
      // the 1.
      if (at_digit()) {
        ++i_;
        return fail("invalid number");
      }
    } else {
      while (at_digit()) ++i_;
    }
    bool is_float = false;
    if (i_ < text_.size() && text_[i_] == '.') {
      is_float = true;
      ++i_;
      TRY(require_digit());
      while (at_digit()) ++i_;
    }
    bool negative_exponent = false;
    if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < text_.size() && (text_[i_] == '+' || text_[i_] == '-')) {
        negative_exponent = text_[i_] == '-';
        ++i_;
      }
      TRY(require_digit());
      while (at_digit()) ++i_;
    }
    std::string_view spelled = text_.substr(start, i_ - start);
    if (!is_float) {
      std::string_view digits = negative ? spelled.substr(1) : spelled;
      std::uint64_t magnitude = 0;
      // A magnitude above 2^64 - 1 makes from_chars fail, and the number falls through to the
      // float conversion: 18446744073709551616 becomes a floating node.
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (r.ec == std::errc()) {
        if (!negative) {
          node.kind_ = Kind::unsigned_integer;
          node.unsigned_ = magnitude;
          return ok_status();
        }
        // The limit is 2^63, one more than the largest signed value, because the smallest one,
        // -9223372036854775808, has that magnitude.
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          node.kind_ = Kind::signed_integer;
          // The negation is done in unsigned arithmetic, where 2^63 wraps to itself and converts
          // to the smallest int64; negating it as a signed value would overflow.
          node.signed_ = magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
          if (magnitude == 0) {
            // "-0" is the integer zero.
            node.kind_ = Kind::unsigned_integer;
            node.unsigned_ = 0;
          }
          return ok_status();
        }
      }
      // Too large for a 64-bit integer: read as a float.
    }
    double value = 0;
    auto r = std::from_chars(spelled.data(), spelled.data() + spelled.size(), value);
    // from_chars reports too large and too small with the same code, so the sign of the exponent
    // decides: 1e400 is refused, while -1e-400 becomes -0.0.
    if (r.ec == std::errc::result_out_of_range) {
      if (!negative_exponent) return fail("number out of range");
      value = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(value)) {
      return fail("number out of range");
    }
    node.kind_ = Kind::floating;
    node.floating_ = value;
    return ok_status();
  }

  // Reads exactly four digits of either case, so "00e9" gives 0xE9. Whether the result is half of
  // a surrogate pair is left to the caller.
  Status parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= text_.size()) return fail("EOF while parsing a string");
      char c = text_[i_++];
      int d = -1;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      if (d < 0) return fail("invalid escape");
      out = (out << 4) | static_cast<std::uint32_t>(d);
    }
    return ok_status();
  }

  // Appends the unescaped text to out, which the callers pass in empty. i_ must be on the opening
  // quote and ends up past the closing one.
  Status parse_string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      // Copy a run of plain characters at once.
      std::size_t run = i_;
      while (run < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[run]);
        // The run ends at the bytes that need a decision: the closing quote, an escape, a control
        // character or the start of a multi-byte character.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(text_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= text_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(text_[i_]);
      if (c == '"') {
        ++i_;
        return ok_status();
      }
      if (c < 0x20) {
        ++i_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        std::size_t n = utf8_sequence(text_, i_);
        // A length of zero means that no valid UTF-8 sequence starts here. Valid sequences are
        // copied unchanged, so the resulting string holds valid UTF-8.
        if (n == 0) {
          ++i_;
          return fail("invalid unicode code point");
        }
        out.append(text_.data() + i_, n);
        i_ += n;
        continue;
      }
      // Backslash escape.
      ++i_;
      if (i_ >= text_.size()) return fail("EOF while parsing a string");
      char e = text_[i_++];
      // The one-letter escapes, and at the same place the character each stands for.
      constexpr std::string_view kEscapeLetters = "\"\\/bfnrt";
      constexpr std::string_view kEscapedCharacters = "\"\\/\b\f\n\r\t";
      // The two strings must keep the same order: "n" is found at index 5, where the other holds
      // the newline.
      if (std::size_t k = kEscapeLetters.find(e); k != std::string_view::npos) {
        out.push_back(kEscapedCharacters[k]);
        continue;
      }
      if (e != 'u') return fail("invalid escape");
      std::uint32_t cp = 0;
      TRY(parse_hex4(cp));
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u') {
          return fail("lone leading surrogate in hex escape");
        }
        i_ += 2;
        std::uint32_t low = 0;
        TRY(parse_hex4(low));
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(out, cp);
    }
  }

  // Children are gathered in a scratch list per depth and moved once into an exactly sized
  // vector, so large arrays never regrow (and never move their nodes around).
  template <class T>
  std::vector<T>& scratch(std::deque<std::vector<T>>& lists, std::size_t depth) {
    // One list serves all containers of a level in turn. They cannot collide, because a container
    // must close before its next sibling opens.
    if (lists.size() <= depth) lists.resize(depth + 1);
    return lists[depth];
  }

  template <class T>
  static void take(std::vector<T>& from, std::vector<T>& to) {
    to.reserve(from.size());
    for (T& item : from) to.push_back(std::move(item));
    // clear keeps the capacity, so the next container at this depth can fill the list without
    // allocating again.
    from.clear();
  }

  // What tells a list from an object at its ends; the punctuation around the children is the
  // same for both.
  struct Brackets {
    Kind kind;
    char close;
    std::string_view early_end;
    std::string_view no_separator;
  };
  static constexpr Brackets kListBrackets{Kind::array, ']', "EOF while parsing a list", "expected `,` or `]`"};
  static constexpr Brackets kObjectBrackets{Kind::object, '}', "EOF while parsing an object", "expected `,` or `}`"};

  // Steps past the opening bracket; true when the container closes at once.
  Result<bool> open_container(Node& node, std::size_t depth, const Brackets& b) {
    // Checked before the bracket is consumed and before any recursion, which bounds the use of the
    // call stack. With max_depth 2, "[[[" fails at the third bracket.
    if (depth > options_.max_depth) return fail_peek("recursion limit exceeded");
    node.kind_ = b.kind;
    ++i_;
    skip_ws();
    if (i_ >= text_.size()) return fail(std::string(b.early_end));
    if (text_[i_] != b.close) return false;
    ++i_;
    return true;
  }

  // Steps past what follows a child: true at the closing bracket, false past a comma, which
  // another child must follow.
  Result<bool> close_or_separate(const Brackets& b) {
    skip_ws();
    if (i_ >= text_.size()) return fail(std::string(b.early_end));
    char c = text_[i_];
    if (c == b.close) {
      ++i_;
      return true;
    }
    if (c != ',') return fail_peek(std::string(b.no_separator));
    ++i_;
    skip_ws();
    // Catches "[1,]" at the bracket. If the text ends after the comma, false is returned and the
    // caller reports the end when it looks for the next child.
    if (i_ < text_.size() && text_[i_] == b.close) return fail_peek("trailing comma");
    return false;
  }

  Status parse_array(Node& node, std::size_t depth) {
    TRY_ASSIGN(const bool empty, open_container(node, depth, kListBrackets));
    if (empty) return ok_status();
    std::vector<Node>& items = scratch(element_lists_, depth);
    items.clear();
    for (;;) {
      items.emplace_back();
      // The element is parsed in place. Nested arrays add only to the lists of deeper levels, so
      // the reference to this last item stays valid during the call.
      TRY(parse_value(items.back(), depth));
      TRY_ASSIGN(const bool closed, close_or_separate(kListBrackets));
      if (closed) {
        take(items, node.elements_);
        return ok_status();
      }
    }
  }

  Status parse_object(Node& node, std::size_t depth) {
    TRY_ASSIGN(const bool empty, open_container(node, depth, kObjectBrackets));
    if (empty) return ok_status();
    std::vector<Member>& members = scratch(member_lists_, depth);
    members.clear();
    // Small objects are checked for repeated keys by scanning; large ones through a set.
    std::unordered_set<std::string> seen;
    for (;;) {
      if (i_ >= text_.size()) return fail("EOF while parsing an object");
      if (text_[i_] != '"') return fail_peek("key must be a string");
      Member member;
      TRY(parse_string(member.key));
      member.key_end = position();
      bool duplicate = false;
      // The first 16 keys are compared one by one. The 17th fills the set from those 16, and from
      // then on each new key is added to it, so an empty set means it is not in use yet.
      if (members.size() < 16) {
        for (const Member& m : members) duplicate = duplicate || m.key == member.key;
      } else {
        if (seen.empty()) {
          for (const Member& m : members) seen.insert(m.key);
        }
        duplicate = seen.count(member.key) > 0;
      }
      if (duplicate) return error_at("duplicate field " + tick_quote(member.key), member.key_end);
      skip_ws();
      if (i_ >= text_.size()) return fail("EOF while parsing an object");
      if (text_[i_] != ':') return fail_peek("expected `:`");
      ++i_;
      skip_ws();
      TRY(parse_value(member.value, depth));
      members.push_back(std::move(member));
      // Must follow the push_back, since the key has been moved from member into the list by then.
      if (!seen.empty()) seen.insert(members.back().key);
      TRY_ASSIGN(const bool closed, close_or_separate(kObjectBrackets));
      if (closed) {
        take(members, node.members_);
        return ok_status();
      }
    }
  }

  // A view of the caller's text, which has to live until run returns. The nodes own their strings,
  // so the Document does not depend on it afterwards.
  std::string_view text_;
  ParseOptions options_;
  // Index of the next unread byte. line_start_ is the index at which the current line begins, and
  // their difference is the column.
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  // A deque: growing it for a deeper level keeps the lists of the levels above in place.
  std::deque<std::vector<Node>> element_lists_;
  std::deque<std::vector<Member>> member_lists_;
};

Result<Document> parse_document(std::string_view text, ParseOptions options) { return Parser(text, options).run(); }

// A syntax error anywhere within the root value is reported before decode is called. Text after
// that value is reported only if decode succeeds, so output that decode has written may be filled
// even though the result is an error.
Status decode_document(std::string_view text, const std::function<Status(const Node&)>& decode, ParseOptions options) {
  TRY_ASSIGN(Document doc, parse_document(text, options));
  TRY(decode(doc.root()));
  return doc.expect_end();
}

namespace {

// One body serves both nlohmann types. The plain json sorts its members by key, while ordered_json
// keeps them in document order.
template <class J>
J to_generic_impl(const Node& node) {
  switch (node.kind()) {
    case Kind::null:
      return J(nullptr);
    case Kind::boolean:
      return J(node.boolean());
    case Kind::unsigned_integer:
      return J(node.unsigned_value());
    case Kind::signed_integer:
      return J(node.signed_value());
    case Kind::floating:
      return J(node.floating_value());
    case Kind::string:
      return J(node.string());
    case Kind::array: {
      J out = J::array();
      for (const Node& e : node.elements()) out.push_back(to_generic_impl<J>(e));
      return out;
    }
    case Kind::object: {
      J out = J::object();
      // Assigning by key would let a later duplicate replace an earlier one; trees from the parser
      // have none.
      for (const Member& m : node.members()) out[m.key] = to_generic_impl<J>(m.value);
      return out;
    }
  }
  return J();
}

template <class J>
Result<J> parse_generic_impl(std::string_view text, ParseOptions options) {
  // Unlike decode_document, this refuses trailing text before anything is converted.
  TRY_ASSIGN(Document doc, parse_document(text, options));
  TRY(doc.expect_end());
  return to_generic_impl<J>(doc.root());
}

// Where a type error about `node` points: after a scalar, before a container (its opening
// bracket is not consumed before the type is known).
Position type_error_position(const Node& node) {
  return (node.is_array() || node.is_object()) ? node.begin() : node.end();
}

// The kind is judged first and the range second: for a uint8_t, 300 is an invalid value, while
// "300" and 1.0 are invalid types, since floats are not converted even when whole. out is written
// only on success.
template <class T>
Status read_integer(const Node& node, T& out, std::string_view name) {
  switch (node.kind()) {
    case Kind::unsigned_integer:
      if (node.unsigned_value() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return invalid_value(node, name);
      }
      out = static_cast<T>(node.unsigned_value());
      return ok_status();
    case Kind::signed_integer:
      // For an unsigned T this branch is not compiled and control reaches the error below: the
      // parser uses the signed kind only for negative numbers.
      if constexpr (std::is_signed_v<T>) {
        if (node.signed_value() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          out = static_cast<T>(node.signed_value());
          return ok_status();
        }
      }
      return invalid_value(node, name);
    default:
      return invalid_type(node, name);
  }
}

}  // namespace

nlohmann::json to_generic(const Node& node) { return to_generic_impl<nlohmann::json>(node); }

// Builds the tree that the parser would give for the same data, so that the readers below also
// work on values already decoded. The nodes come from no text, so their positions keep the
// defaults and errors about them point to no real place.
Node from_generic(const nlohmann::json& value) {
  Node node;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      node.kind_ = Kind::boolean;
      node.boolean_ = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      node.kind_ = Kind::unsigned_integer;
      node.unsigned_ = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer:
      node.kind_ = Kind::signed_integer;
      node.signed_ = value.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      node.kind_ = Kind::floating;
      node.floating_ = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      node.kind_ = Kind::string;
      node.string_ = value.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      node.kind_ = Kind::array;
      node.elements_.reserve(value.size());
      for (const auto& element : value) node.elements_.push_back(from_generic(element));
      break;
    case nlohmann::json::value_t::object:
      node.kind_ = Kind::object;
      node.members_.reserve(value.size());
      // The middle part is the position of the key's end, which does not exist here.
      for (const auto& [key, member] : value.items()) node.members_.push_back(Member{key, {}, from_generic(member)});
      break;
    default:  // null, and the binary values a decoded answer never holds
      break;
  }
  return node;
}
nlohmann::ordered_json to_generic_ordered(const Node& node) { return to_generic_impl<nlohmann::ordered_json>(node); }
Result<nlohmann::json> parse_generic(std::string_view text, ParseOptions options) {
  return parse_generic_impl<nlohmann::json>(text, options);
}
Result<nlohmann::ordered_json> parse_generic_ordered(std::string_view text, ParseOptions options) {
  return parse_generic_impl<nlohmann::ordered_json>(text, options);
}

// Scalars are shown with their value, and strings escaped and cut by debug_quote. Arrays and
// objects are named by kind only, so a message does not grow with their content.
std::string describe(const Node& node) {
  switch (node.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return node.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return "integer `" + std::to_string(node.unsigned_value()) + "`";
    case Kind::signed_integer:
      return "integer `" + std::to_string(node.signed_value()) + "`";
    case Kind::floating:
      return "floating point `" + format_float(node.floating_value()) + "`";
    case Kind::string:
      return "string " + debug_quote(node.string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Node& node, std::string_view expected) {
  return error_at("invalid type: " + describe(node) + ", expected " + std::string(expected), type_error_position(node));
}

// For a value of a fitting kind that is out of range, such as 300 for a uint8_t: invalid value:
// integer `300`, expected u8.
Error invalid_value(const Node& node, std::string_view expected) {
  return error_at("invalid value: " + describe(node) + ", expected " + std::string(expected),
                  type_error_position(node));
}

namespace {

// The wording depends on the count: "expected `a`", "expected `a` or `b`", "expected one of `a`,
// `b`, `c`".
std::string expected_list(const std::vector<std::string_view>& names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return "expected " + tick(names[0]);
  if (names.size() == 2) return "expected " + tick(names[0]) + " or " + tick(names[1]);
  std::string out = "expected one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += tick(names[k]);
  }
  return out;
}

}  // namespace

// Quotes node.string() without looking at the kind, so the caller must have made sure that the
// node is a string.
Error unknown_variant(const Node& node, std::initializer_list<std::string_view> variants) {
  std::string list = expected_list(std::vector<std::string_view>(variants));
  // Replaces the wording for an empty list, which speaks of fields.
  if (variants.size() == 0) list = "there are no variants";
  return error_at("unknown variant " + tick_quote(node.string()) + ", " + list, node.end());
}

// As in the other typed overloads, a mismatch leaves out as it was.
Status read_value(const Node& node, std::string& out) {
  if (!node.is_string()) return invalid_type(node, "a string");
  out = node.string();
  return ok_status();
}

Status read_value(const Node& node, bool& out) {
  if (node.kind() != Kind::boolean) return invalid_type(node, "a boolean");
  out = node.boolean();
  return ok_status();
}

Status read_value(const Node& node, std::uint8_t& out) { return read_integer(node, out, "u8"); }
Status read_value(const Node& node, std::uint16_t& out) { return read_integer(node, out, "u16"); }
Status read_value(const Node& node, std::uint32_t& out) { return read_integer(node, out, "u32"); }
Status read_value(const Node& node, std::uint64_t& out) { return read_integer(node, out, "u64"); }
Status read_value(const Node& node, std::int32_t& out) { return read_integer(node, out, "i32"); }
Status read_value(const Node& node, std::int64_t& out) { return read_integer(node, out, "i64"); }

// Integers are accepted too, so 1 and 1.0 both read as 1.0. Beyond 2^53 the conversion rounds:
// 9007199254740993 becomes 9007199254740992.
Status read_value(const Node& node, double& out) {
  switch (node.kind()) {
    case Kind::unsigned_integer:
      out = static_cast<double>(node.unsigned_value());
      return ok_status();
    case Kind::signed_integer:
      out = static_cast<double>(node.signed_value());
      return ok_status();
    case Kind::floating:
      out = node.floating_value();
      return ok_status();
    default:
      return invalid_type(node, "f64");
  }
}

// Accepts every kind, null included, and so cannot fail.
Status read_value(const Node& node, nlohmann::json& out) {
  out = to_generic(node);
  return ok_status();
}

Status read_value(const Node& node, nlohmann::ordered_json& out) {
  out = to_generic_ordered(node);
  return ok_status();
}

// Anything but an object counts as a record with no members: the targets keep their values and
// required fields are not asked for. This includes arrays, which read_record would read by
// position. Within an object, a required field that is absent or a value its reader refuses is
// still an error.
Status read_lenient_record(const Node& node, std::string_view struct_name, std::initializer_list<Field> fields) {
  if (!node.is_object()) return ok_status();
  return read_record(node, struct_name, UnknownFields::ignore, fields);
}

// The field holds a reference to out, which must outlive it. An absent member leaves out
// untouched, while an explicit null stores a JSON null, so the caller can tell the two apart.
Field as_given(std::string_view name, std::optional<nlohmann::json>& out) {
  return Field{name, false, [&out](const Node& n) {
                 out = to_generic(n);
                 return ok_status();
               }};
}

// Reads an object by member name or an array by position, where the order of fields gives the
// order of elements. Fields are read one after another, so on an error the targets before the
// failing one may already be written.
Status read_record(const Node& node, std::string_view struct_name, UnknownFields unknown,
                   std::initializer_list<Field> fields) {
  const std::string description = "struct " + std::string(struct_name);
  if (node.is_array()) {
    const auto& elements = node.elements();
    std::size_t k = 0;
    for (const Field& field : fields) {
      // Optional fields may be missing at the end of the array. With a required field and then an
      // optional one, [1] is accepted, but [] fails with "invalid length 0" and "with 2 elements".
      if (k < elements.size()) {
        TRY(field.read(elements[k]));
      } else if (field.required) {
        std::size_t count = fields.size();
        return error_at("invalid length " + std::to_string(elements.size()) + ", expected " + description + " with " +
                            std::to_string(count) + (count == 1 ? " element" : " elements"),
                        node.end());
      }
      ++k;
    }
    if (elements.size() > fields.size()) {
      Position p = elements[fields.size()].begin();
      // begin counts the bytes before the element; adding one gives the column of its first
      // character.
      p.column += 1;
      return error_at("trailing characters", p);
    }
    return ok_status();
  }
  if (!node.is_object()) return invalid_type(node, description);

  // Runs parallel to fields: k is the index of the field in both. The search below breaks before
  // counting on, so k is still the index of the match afterwards.
  std::vector<bool> seen(fields.size(), false);
  for (const Member& member : node.members()) {
    std::size_t k = 0;
    const Field* match = nullptr;
    for (const Field& field : fields) {
      if (field.name == member.key) {
        match = &field;
        break;
      }
      ++k;
    }
    if (match == nullptr) {
      if (unknown == UnknownFields::ignore) continue;
      std::vector<std::string_view> names;
      for (const Field& field : fields) names.push_back(field.name);
      return error_at("unknown field " + tick_quote(member.key) + ", " + expected_list(names), member.key_end);
    }
    if (seen[k]) return error_at("duplicate field " + tick_quote(member.key), member.key_end);
    seen[k] = true;
    // Values are read in the order of the document, not of fields, so the first faulty member in
    // the text is the one reported.
    TRY(match->read(member.value));
  }
  std::size_t k = 0;
  for (const Field& field : fields) {
    // Asked only after all members were read, so a wrong value or an unknown name is reported
    // before a missing field. The error stands at the end of the object.
    if (field.required && !seen[k]) {
      return error_at("missing field `" + std::string(field.name) + "`", node.end());
    }
    ++k;
  }
  return ok_status();
}

}  // namespace tandrel::json_reader
