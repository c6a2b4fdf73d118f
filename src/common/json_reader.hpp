// The strict JSON reader behind every state, plan and parameter file. It keeps the position of
// every value, refuses duplicate keys anywhere in a document, and decodes records with one
// message style: "missing field `x` at line 1 column 9", "unknown field `x`, expected one of
// `a`, `b`, `c`", "invalid type: string \"x\", expected u64", "trailing characters".
//
// Reading a record file:
//
//   Status read_value(const json_reader::Node& node, Binding& out) {
//     return json_reader::read_record(node, "Binding", json_reader::UnknownFields::reject, {
//         json_reader::required("schemaVersion", out.schema_version),
//         json_reader::required("apiOrigin", out.api_origin),
//         json_reader::optional("note", out.note),            // missing: keeps its default
//     });
//   }
//   Status s = json_reader::decode_document(text, [&](const json_reader::Node& n) {
//     return read_value(n, binding);
//   });                                                        // then .context("decode binding")
//
// Field types: std::string, bool, the integer types, double, nlohmann::json / ordered_json
// (any value), std::optional<T> (null reads as absent), std::vector<T>, and any record type with
// its own `read_value(const json_reader::Node&, T&)` overload (found by argument lookup), or a
// lambda through `required_with` / `optional_with`.
//
// Answers of the platform arrive decoded; `from_generic` turns one into a Node, and
// `read_lenient_record` with `lenient` fields reads it the way every reader of an answer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.hpp"

namespace tandrel::json_reader {

// Line from 1; column counts the bytes of that line before the point (so the first character of
// a line is column 1 once it has been read).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

struct Member;

// One parsed value with where it starts and ends in the text.
class Node {
 public:
  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_object() const { return kind_ == Kind::object; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_number() const {
    return kind_ == Kind::unsigned_integer || kind_ == Kind::signed_integer || kind_ == Kind::floating;
  }

  bool boolean() const { return boolean_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  std::int64_t signed_value() const { return signed_; }
  double floating_value() const { return floating_; }
  const std::string& string() const { return string_; }
  const std::vector<Node>& elements() const { return elements_; }
  const std::vector<Member>& members() const { return members_; }
  // The member named `key` of an object, or null when absent (or not an object).
  const Node* find(std::string_view key) const;

  // Before the first character of the value; after its last character.
  Position begin() const { return begin_; }
  Position end() const { return end_; }

 private:
  friend class Parser;
  friend Node from_generic(const nlohmann::json& value);
  Kind kind_ = Kind::null;
  bool boolean_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double floating_ = 0;
  std::string string_;
  std::vector<Node> elements_;
  std::vector<Member> members_;
  Position begin_;
  Position end_;
};

struct Member {
  std::string key;
  Position key_end;
  Node value;
};

enum class Bom { keep, strip };

struct ParseOptions {
  // Strip one leading UTF-8 byte-order mark (only where a file format allows one).
  Bom bom = Bom::keep;
  // Deeper nesting fails with "recursion limit exceeded".
  std::size_t max_depth = 128;
};

// A parsed first value and where the text continues after it.
class Document {
 public:
  const Node& root() const { return root_; }
  // Fails with "trailing characters" when anything but white space follows the value.
  Status expect_end() const;

 private:
  friend class Parser;
  Node root_;
  bool has_trailing_ = false;
  Position trailing_;
};

// Parses the first JSON value of `text`. Syntax errors read like "expected `,` or `}` at line 2
// column 7"; duplicate keys give "duplicate field `k`".
Result<Document> parse_document(std::string_view text, ParseOptions options = {});

// Parses one whole document, hands its root to `decode`, then refuses trailing characters.
Status decode_document(std::string_view text, const std::function<Status(const Node&)>& decode,
                       ParseOptions options = {});

// One whole document as a generic value (object keys sorted, or in file order).
Result<nlohmann::json> parse_generic(std::string_view text, ParseOptions options = {});
Result<nlohmann::ordered_json> parse_generic_ordered(std::string_view text, ParseOptions options = {});
nlohmann::json to_generic(const Node& node);
// A decoded value as a Node; its positions are all the start, since there is no text to point at.
Node from_generic(const nlohmann::json& value);
nlohmann::ordered_json to_generic_ordered(const Node& node);

// Message helpers for custom readers, each with " at line L column C" appended.
Error error_at(std::string message, Position where);
// "invalid type: string \"x\", expected <expected>".
Error invalid_type(const Node& node, std::string_view expected);
// "invalid value: integer `7`, expected <expected>".
Error invalid_value(const Node& node, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`" (for a string naming one of fixed choices).
Error unknown_variant(const Node& node, std::initializer_list<std::string_view> variants);
// What a value is, as the messages name it: "string \"x\"", "integer `5`", "map", "null".
std::string describe(const Node& node);

// Typed value readers.
Status read_value(const Node& node, std::string& out);
Status read_value(const Node& node, bool& out);
Status read_value(const Node& node, std::uint8_t& out);
Status read_value(const Node& node, std::uint16_t& out);
Status read_value(const Node& node, std::uint32_t& out);
Status read_value(const Node& node, std::uint64_t& out);
Status read_value(const Node& node, std::int32_t& out);
Status read_value(const Node& node, std::int64_t& out);
Status read_value(const Node& node, double& out);
Status read_value(const Node& node, nlohmann::json& out);
Status read_value(const Node& node, nlohmann::ordered_json& out);

template <class T>
Status read_value(const Node& node, std::optional<T>& out) {
  if (node.is_null()) {
    out.reset();
    return ok_status();
  }
  T value{};
  TRY(read_value(node, value));
  out = std::move(value);
  return ok_status();
}

template <class T>
Status read_value(const Node& node, std::vector<T>& out) {
  if (!node.is_array()) return invalid_type(node, "a sequence");
  std::vector<T> values;
  values.reserve(node.elements().size());
  for (const Node& element : node.elements()) {
    T value{};
    TRY(read_value(element, value));
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return ok_status();
}

// One member of a record.
struct Field {
  std::string_view name;
  bool required = false;
  std::function<Status(const Node&)> read;
};

template <class T>
Field required(std::string_view name, T& out) {
  return Field{name, true, [&out](const Node& n) { return read_value(n, out); }};
}
// A missing member leaves `out` untouched, so its initial value is the default.
template <class T>
Field optional(std::string_view name, T& out) {
  return Field{name, false, [&out](const Node& n) { return read_value(n, out); }};
}
template <class F>
Field required_with(std::string_view name, F&& read) {
  return Field{name, true, std::forward<F>(read)};
}
template <class F>
Field optional_with(std::string_view name, F&& read) {
  return Field{name, false, std::forward<F>(read)};
}

enum class UnknownFields { reject, ignore };

// Reads `node` as the record `struct_name` ("Session" reads as "struct Session" in messages),
// with its fields in declaration order. An object is read member by member; an array is taken as
// the members in declaration order.
Status read_record(const Node& node, std::string_view struct_name, UnknownFields unknown,
                   std::initializer_list<Field> fields);

// Answers of the platform are read leniently, as their readers always have: a member whose value
// is of another kind than its field (or null) reads as absent, unknown members are ignored, and a
// value that is not an object reads as a record with every field absent. Such a record never
// fails; what a command requires of it stays that command's own message.
Status read_lenient_record(const Node& node, std::string_view struct_name, std::initializer_list<Field> fields);

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
bool has_kind_of(const Node& node) {
  if constexpr (std::is_same_v<T, std::string>) {
    return node.is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    return node.kind() == Kind::boolean;
  } else if constexpr (std::is_same_v<T, double>) {
    return node.is_number();
  } else if constexpr (is_vector<T>::value) {
    return node.is_array();
  } else if constexpr (requires { T::accepts(node); }) {
    return T::accepts(node);  // a value type that names the kinds it reads
  } else {
    return true;  // generic values and records read any value themselves
  }
}
}  // namespace detail

// A field of a lenient record (see read_lenient_record). The elements of a list are read by
// their own reader, so a list is meant for records, which read any value.
template <class T>
Field lenient(std::string_view name, std::optional<T>& out) {
  return Field{name, false, [&out](const Node& n) -> Status {
                 if (n.is_null() || !detail::has_kind_of<T>(n)) {
                   out.reset();
                   return ok_status();
                 }
                 T value{};
                 TRY(read_value(n, value));
                 out = std::move(value);
                 return ok_status();
               }};
}

// A decoded answer read as the lenient record `Record` (with its own read_value found by argument
// lookup). Reading a lenient record cannot fail; were it to, the record would be left empty.
template <class Record>
Record read_answer(const nlohmann::json& value) {
  Record record{};
  if (!read_value(from_generic(value), record)) record = Record{};
  return record;
}

// A member of a lenient record taken as it came, null included: for members whose absence and
// null are told apart, or that are passed on whole.
Field as_given(std::string_view name, std::optional<nlohmann::json>& out);

}  // namespace tandrel::json_reader
