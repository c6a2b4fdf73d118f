/*
 * Checks the JSON reader mainly through its exact error texts, including line and column. Text
 * goes either through decode_document into the small records below, or through the generic parsers
 * into nlohmann values; a few tests query parsed nodes directly. Columns count from one in the raw
 * text, so an escape counts at its written length. An expected message therefore changes when a
 * test document is edited, even by a space.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tandrel::json_reader {
namespace {

struct User {
  std::string id;
};

// The "user" field of Login holds a User, and this overload is what reads it.
Status read_value(const Node& node, User& out) {
  return read_record(node, "User", UnknownFields::ignore, {optional("id", out.id)});
}

// read_login sets the order of the fields, which matters when a record arrives as an array.
struct Login {
  User user;
  std::string api_url;
  std::string token;
  std::uint64_t expires = 0;
  std::optional<std::string> note;
};

// Only token is required; unknown names are skipped. In array form the values are taken in the
// order listed here.
Status read_login(const Node& node, Login& out) {
  return read_record(node, "Login", UnknownFields::ignore,
                     {optional("user", out.user), optional("apiUrl", out.api_url), required("token", out.token),
                      optional("expires", out.expires), optional("note", out.note)});
}

struct Env {
  std::uint32_t schema = 0;
  std::string channel;
  std::string api;
};

// Unlike Login, this record refuses unknown names, and the error lists the accepted ones in this
// order.
Status read_env(const Node& node, Env& out) {
  return read_record(
      node, "Env", UnknownFields::reject,
      {required("schemaVersion", out.schema), required("channel", out.channel), required("apiUrl", out.api)});
}

// Starts from a fresh value for each text, so nothing carries over between cases. Success is
// returned as "ok", which lets one table hold good and bad documents.
template <class T, class F>
std::string error_of(std::string_view text, F read, ParseOptions options = {}) {
  T value{};
  Status s = decode_document(
      text, [&](const Node& n) { return read(n, value); }, options);
  return s.ok() ? std::string("ok") : s.error().full();
}

TEST(JsonReader, RecordMessagesWithPositions) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The column depends on the fault. A missing field is reported at the closing brace (14 in the
  // first case), a repeated one at the end of its second key (20), and a wrong scalar at its last
  // character. A record may also be an array: two elements fall short of the required token, five
  // fit, and a sixth counts as trailing.
  const Case cases[] = {
      {R"({"apiUrl":"x"})", "missing field `token` at line 1 column 14"},
      {R"({"token":"a","token":"b"})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"token":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"token":"a","expires":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"({"token":"a","expires":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
      {R"({"token":"a","expires":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 26"},
      {R"({"token":"a","user":[]} )", "ok"},
      {R"({"token":"a","user":{"id":{}}})", "invalid type: map, expected a string at line 1 column 26"},
      {R"({"token":"a"} x)", "trailing characters at line 1 column 15"},
      {"\"s\"", "invalid type: string \"s\", expected struct Login at line 1 column 3"},
      {"[{}, \"u\"]", "invalid length 2, expected struct Login with 5 elements at line 1 column 9"},
      {"[{}, \"u\", \"t\", 3, null]", "ok"},
      {"[{}, \"u\", \"t\", 3, null, 1]", "trailing characters at line 1 column 25"},
      {"{\n  \"token\": \"a\",\n  \"extra\": [1, {\"deep\": true}]\n}", "ok"},
      {"{\n  \"token\": \"a\",\n  \"expires\": true\n}",
       "invalid type: boolean `true`, expected u64 at line 3 column 17"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of<Login>(c.text, read_login), c.message) << c.text;
  }
}

TEST(JsonReader, UnknownFieldsNameTheAcceptedOnes) {
  EXPECT_EQ(error_of<Env>(R"({"schemaVersion":1,"x":2})", read_env),
            "unknown field `x`, expected one of `schemaVersion`, `channel`, `apiUrl` at line 1 column 22");
  // Two accepted names are joined with "or", while three are introduced by "one of".
  auto two = [](const Node& n, Env& e) {
    return read_record(n, "Two", UnknownFields::reject, {required("a", e.channel), optional("b", e.api)});
  };
  EXPECT_EQ(error_of<Env>(R"({"c":1})", two), "unknown field `c`, expected `a` or `b` at line 1 column 4");
  EXPECT_EQ(error_of<Env>("7", read_env), "invalid type: integer `7`, expected struct Env at line 1 column 1");
  EXPECT_EQ(error_of<Env>("[1]", read_env), "invalid length 1, expected struct Env with 3 elements at line 1 column 3");
  // 4294967296 is 2^32, one more than u32 can hold, so the kind is right but the value is not.
  // This error comes before any complaint about the missing channel and apiUrl.
  EXPECT_EQ(error_of<Env>(R"({"schemaVersion":4294967296})", read_env),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 27");
}

TEST(JsonReader, DefaultsAndOptionalNull) {
  Login login;
  // An absent optional field must leave its target alone, so a caller can set defaults before
  // reading; 9 has to survive.
  login.expires = 9;
  ASSERT_TRUE(decode_document(R"({"token":"t","note":null,"other":{"a":1}})", [&](const Node& n) {
                return read_login(n, login);
              }).ok());
  EXPECT_EQ(login.token, "t");
  EXPECT_EQ(login.expires, 9u);
  // A null is accepted for an optional target, whereas the plain string token refuses it.
  EXPECT_FALSE(login.note.has_value());
  EXPECT_EQ(login.user.id, "");
}

TEST(JsonReader, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // At the end of input the column is the number of characters read on that line: 0 for empty
  // text, 1 after the newline and one blank. Other faults point at the offending character, or at
  // the last one of a number out of range. Repeated keys are refused in nested objects too.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"[{\"m\":{\"k\":1,\"k\":2}}]", "duplicate field `k` at line 1 column 16"},
  };
  for (const Case& c : cases) {
    auto r = parse_generic(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().full(), c.message) << c.text;
  }
}

TEST(JsonReader, DuplicateKeysFoundInLargeObjects) {
  std::string text = "{";
  // Each entry ends with a comma, so the final key completes the object. The first k3 lies 36
  // other keys back, and the repeat must still be noticed.
  for (int k = 0; k < 40; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  text += "\"k3\":0}";
  auto r = parse_generic(text);
  ASSERT_FALSE(r.ok());
  // Compares just the start of the message, leaving the position open.
  EXPECT_EQ(r.error().full().rfind("duplicate field `k3`", 0), 0u);
}

TEST(JsonReader, DepthLimit) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = parse_generic(deep);
  ASSERT_FALSE(r.ok());
  // The 129th bracket is refused as it opens, before any closing bracket is read.
  EXPECT_EQ(r.error().full(), "recursion limit exceeded at line 1 column 129");
  // Exactly 128 levels are still accepted, which fixes the limit from the other side.
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse_generic(ok).ok());
}

TEST(JsonReader, ByteOrderMarkOnlyWhereAllowed) {
  const std::string text = "\xEF\xBB\xBF{\"a\":1}";
  // Without the option the mark is ordinary input, so its first byte already fails as a value.
  EXPECT_EQ(parse_generic(text).error().full(), "expected value at line 1 column 1");
  auto r = parse_generic(text, ParseOptions{Bom::strip});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["a"], 1);
  // Only one mark is removed.
  EXPECT_FALSE(parse_generic("\xEF\xBB\xBF" + text, ParseOptions{Bom::strip}).ok());
}

TEST(JsonReader, GenericValuesKeepNumbersAndText) {
  auto r =
      parse_generic_ordered(R"({"z":18446744073709551615,"a":-9223372036854775808,"f":0.5,"big":18446744073709551616,)"
                            R"("s":"\u00e9\ud83d\ude00\/","n":null,"arr":[true,false]})");
  ASSERT_TRUE(r.ok()) << r.error().full();
  const auto& j = *r;
  // "z" stays first although "a" sorts before it: the ordered parser keeps document order.
  EXPECT_EQ(j.begin().key(), "z");
  EXPECT_EQ(j["z"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["a"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // "z" holds 2^64 - 1, the largest unsigned value; "big" is one more and falls back to floating
  // point instead of wrapping or failing.
  EXPECT_TRUE(j["big"].is_number_float());
  // The surrogate pair becomes one four-byte UTF-8 character, and the escaped slash a plain one.
  EXPECT_EQ(j["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/");
  EXPECT_TRUE(j["n"].is_null());
  EXPECT_EQ(j["arr"].dump(), "[true,false]");
}

TEST(JsonReader, KeysAndStringsFromTheDocumentAreQuotedEscapedAndCut) {
  const std::string long_key(600, 'k');
  const std::string long_text(600, 't');
  // Quoted document text is kept to 512 bytes, and the note gives its full length.
  const std::string kept_key = std::string(512, 'k') + "…[cut from 600 bytes]";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"\u001b]0;x\u0007\r\n":1})",
       "unknown field `\\x1B]0;x\\x07\\r\\n`, expected one of `schemaVersion`, `channel`, `apiUrl` at line 1 column "
       "23"},
      {R"({"a\tb":1,"a\tb":2})", "duplicate field `a\\tb` at line 1 column 16"},
      {"{\"" + long_key + "\":1}",
       "unknown field `" + kept_key + "`, expected one of `schemaVersion`, `channel`, `apiUrl` at line 1 column 603"},
      {"{\"" + long_key + "\":1,\"" + long_key + "\":2}", "duplicate field `" + kept_key + "` at line 1 column 1208"},
      {R"({"schemaVersion":")" + long_text + "\"}", "invalid type: string \"" + std::string(512, 't') +
                                                        "…[cut from 600 bytes]\", expected u32 at line 1 column 619"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of<Env>(c.text, read_env), c.message) << c.text.substr(0, 40);
  }
  auto doc = parse_document("{\"mode\":\"\\u001b[2J" + long_text + "\"}");
  ASSERT_TRUE(doc.ok());
  // The cut counts decoded bytes, before escaping. The escape character is one byte although it
  // prints as four characters, so it and "[2J" use 4 of the 512 and leave 508 letters, out of 604
  // bytes in all.
  EXPECT_EQ(unknown_variant(*doc->root().find("mode"), {"slow"}).full(),
            "unknown variant `\\x1B[2J" + std::string(508, 't') +
                "…[cut from 604 bytes]`, expected `slow` at line 1 column 619");
}

TEST(JsonReader, HelperMessages) {
  auto doc = parse_document(R"({"mode":"fast","n":1e21})");
  ASSERT_TRUE(doc.ok());
  const Node& mode = *doc->root().find("mode");
  EXPECT_EQ(unknown_variant(mode, {"slow", "steady", "still"}).full(),
            "unknown variant `fast`, expected one of `slow`, `steady`, `still` at line 1 column 14");
  EXPECT_EQ(describe(*doc->root().find("n")), "floating point `1e21`");
  // A missing key gives a null pointer, so the result needs a check before use unless the key is
  // known to exist.
  EXPECT_EQ(doc->root().find("missing"), nullptr);
}

}  // namespace
}  // namespace tandrel::json_reader

namespace tandrel::json_reader {
namespace {

// Values already decoded by nlohmann can be read through the same nodes as parsed text, so number
// kinds must carry over: 2^64 - 1 stays unsigned and the lowest 64-bit value stays signed.
TEST(JsonReader, DecodedValuesReadAsNodesOfTheSameKinds) {
  const nlohmann::json value = nlohmann::json::parse(
      R"({"u": 18446744073709551615, "s": -9223372036854775808, "f": 0.5, "b": false, "n": null,
          "t": "x", "a": [1, [], {}], "o": {"k": "v"}})");
  const Node node = from_generic(value);
  ASSERT_TRUE(node.is_object());
  EXPECT_EQ(node.find("u")->kind(), Kind::unsigned_integer);
  EXPECT_EQ(node.find("s")->kind(), Kind::signed_integer);
  EXPECT_EQ(node.find("f")->kind(), Kind::floating);
  EXPECT_EQ(node.find("b")->kind(), Kind::boolean);
  // A null that is present is a node of its own, unlike the null pointer for an absent key.
  EXPECT_TRUE(node.find("n")->is_null());
  EXPECT_EQ(node.find("t")->string(), "x");
  // The way back must restore the whole value, including the empty array and object. The kinds are
  // checked separately above because nlohmann compares numbers by value across its number types.
  EXPECT_EQ(to_generic(node), value);
}

}  // namespace
}  // namespace tandrel::json_reader
