/*
 * Reduces JSON to its public form and writes program output to standard output. to_public_json
 * walks a value and replaces each subtree in which find_function_id finds a function by a view
 * built from fixed key lists; the rest is copied. render_json applies that view, and print_json
 * passes the text on to write_stdout. A failed write leaves its errno in g_stdout_errno, which
 * flush_stdout uses to name the first cause. capitalize_kind_label stands apart and upper-cases
 * the first character of a label.
 */
#include "output/public_output.hpp"

#include <locale.h>
#include <wctype.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/function_ids.hpp"
#include "common/os_error.hpp"

namespace tandrel {
namespace {

using nlohmann::json;

// A task field missing from this list does not reach the public view unless
// public_function_task_view adds it by name.
constexpr std::string_view kTaskKeys[] = {
    "id",    "taskId", "projectId", "status", "progress",  "phase",  "createdAt",  "updatedAt",   "completedAt",
    "width", "height", "mimeType",  "type",   "sizeBytes", "cdnUrl", "resourceId", "saleCredits", "currency",
};
constexpr std::string_view kResourceKeys[] = {"id",    "resourceId", "type",      "status", "mimeType",
                                              "width", "height",     "sizeBytes", "cdnUrl"};
constexpr std::string_view kQuoteKeys[] = {"saleCredits", "currency", "expiresAt", "chargeMode", "configRevision"};

constexpr std::string_view kPublicFunctionError = "功能执行失败，请使用任务 ID 查询或联系支持";

// Deeper values are copied as they are; answers are already capped far below this depth.
constexpr int kMaxViewDepth = 512;

// The description of a relight or multi-angle task, from the first place that has a non-empty one.
std::optional<std::string> find_description(const json& task, std::string_view container) {
  // Tried in this order: requestInputs, inputs, then the task itself. An absent key leaves its
  // pointer null, and an empty description falls through to the next place.
  const json* places[] = {nullptr, nullptr, &task};
  if (auto it = task.find("requestInputs"); it != task.end()) places[0] = &*it;
  if (auto it = task.find("inputs"); it != task.end()) places[1] = &*it;
  for (const json* place : places) {
    if (!place || !place->is_object()) continue;
    auto c = place->find(container);
    if (c == place->end() || !c->is_object()) continue;
    auto d = c->find("description");
    if (d != c->end() && d->is_string() && !d->get_ref<const std::string&>().empty()) {
      return d->get<std::string>();
    }
  }
  return std::nullopt;
}

json public_view(const json& value, int depth) {
  // Checked before the depth limit and before descending, so a function task is reduced even at
  // the limit and its nested values are not copied along.
  if (auto id = find_function_id(value)) return public_function_task_view(value, *id);
  if (depth >= kMaxViewDepth) return value;
  if (value.is_array()) {
    json out = json::array();
    for (const auto& e : value) out.push_back(public_view(e, depth + 1));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = public_view(it.value(), depth + 1);
    return out;
  }
  return value;
}

// Decodes one UTF-8 code point at the start of `s`; returns its length (0 when malformed).
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  // The high bits of the lead byte give the length: 0xC3 starts two bytes, 0xE2 three. A
  // continuation byte such as 0x82 gives 0.
  std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    auto cc = static_cast<unsigned char>(s[i]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  return len;
}

// The inverse of decode_utf8. U+00DF becomes C3 9F: 0xDF >> 6 is 3, and its low six bits are 0x1F.
void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Upper-case mappings that expand to several characters (Unicode SpecialCasing, unconditional).
struct Expansion {
  char32_t from;
  std::u32string_view to;
};
constexpr Expansion kExpansions[] = {
    {0x00DF, U"SS"},
    {0x0149, U"\u02BCN"},
    {0x01F0, U"J\u030C"},
    {0x0390, U"\u0399\u0308\u0301"},
    {0x03B0, U"\u03A5\u0308\u0301"},
    {0x0587, U"\u0535\u0552"},
    {0x1E96, U"H\u0331"},
    {0x1E97, U"T\u0308"},
    {0x1E98, U"W\u030A"},
    {0x1E99, U"Y\u030A"},
    {0x1E9A, U"A\u02BE"},
    {0xFB00, U"FF"},
    {0xFB01, U"FI"},
    {0xFB02, U"FL"},
    {0xFB03, U"FFI"},
    {0xFB04, U"FFL"},
    {0xFB05, U"ST"},
    {0xFB06, U"ST"},
    {0xFB13, U"\u0544\u0546"},
    {0xFB14, U"\u0544\u0535"},
    {0xFB15, U"\u0544\u053B"},
    {0xFB16, U"\u054E\u0546"},
    {0xFB17, U"\u0544\u053D"},
};

char32_t simple_upper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 'a' + 'A' : cp;
  // Made once and kept for the whole run, without changing the process locale. If it cannot be
  // made, characters outside ASCII come back unchanged.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

int g_stdout_errno = 0;  // the first failed write, for the message at the final flush

}  // namespace

std::optional<std::string_view> function_display_name(std::string_view function_id) {
  return function_ids::display_name(function_id);
}

std::optional<std::string> find_function_id(const json& value) { return function_ids::find_id(value); }

bool is_function_task(const json& value) { return find_function_id(value).has_value(); }

json copy_scalar_keys(const json& source, std::span<const std::string_view> keys) {
  json out = json::object();
  if (!source.is_object()) return out;
  for (auto key : keys) {
    auto it = source.find(key);
    if (it == source.end()) continue;
    // An object or array is dropped even under a listed key, so nested data cannot ride along. A
    // null is kept, while a missing key stays missing.
    if (it->is_null() || it->is_boolean() || it->is_number() || it->is_string()) out[std::string(key)] = *it;
  }
  return out;
}

json public_quote_view(const json& quote) { return copy_scalar_keys(quote, kQuoteKeys); }

json public_function_task_view(const json& task, std::string_view function_id) {
  json view = copy_scalar_keys(task, kTaskKeys);
  view["functionId"] = std::string(function_id);
  view["functionName"] = std::string(function_display_name(function_id).value_or(""));
  if (task.is_object()) {
    if (auto rr = task.find("resultResources"); rr != task.end() && rr->is_array()) {
      json list = json::array();
      // An element that is not an object becomes {}, so the list keeps its length.
      for (const auto& e : *rr) list.push_back(copy_scalar_keys(e, kResourceKeys));
      view["resultResources"] = std::move(list);
    }
    std::string_view container = function_id == "image_relight"       ? "relighting"
                                 : function_id == "image_multi_angle" ? "multiAngle"
                                                                      : "";
    if (!container.empty()) {
      if (auto d = find_description(task, container)) {
        view["description"] = *d;
        // The text appears twice, at the top level and under the container, as in {"description":
        // "x", "multiAngle": {"description": "x"}}.
        view[std::string(container)] = json{{"description", *d}};
      }
    }
    auto err = task.find("error");
    // Any non-null error counts, whatever its type. Without one, a non-empty errorMessage string
    // also marks the task as failed.
    bool failed = err != task.end() && !err->is_null();
    if (!failed) {
      auto msg = task.find("errorMessage");
      failed = msg != task.end() && msg->is_string() && !msg->get_ref<const std::string&>().empty();
    }
    // The fixed message replaces the task's own error text, which is not copied to the view.
    if (failed) view["error"] = json{{"message", std::string(kPublicFunctionError)}};
  }
  return view;
}

json to_public_json(const json& value) { return public_view(value, 0); }

Result<std::string> render_json(const json& value) {
  try {
    // dump throws when a string is not valid UTF-8, and the catch turns that into an ordinary
    // error.
    return to_public_json(value).dump(2);
  } catch (const json::exception&) {
    return Error("serialize JSON output");
  }
}

Status print_json(const json& value) {
  // The whole text is rendered before anything is written, so a document that fails to render
  // prints nothing.
  TRY_ASSIGN(std::string text, render_json(value));
  text += '\n';
  return write_stdout(text);
}

Status write_stdout(std::string_view text) {
  if (text.empty()) return {};
  std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  if (written != text.size()) {
    int e = errno;
    // Only the first failure is kept, since later calls can change errno before flush_stdout
    // reports.
    if (g_stdout_errno == 0) g_stdout_errno = e;
    return Error("write standard output: " + os_error_text(e));
  }
  return {};
}

Status flush_stdout() {
  // std::cout shares stdout's buffer, so its flush may be the write that fails: errno is
  // cleared before it, not between the two, or the cause is lost.
  errno = 0;
  std::cout.flush();
  bool failed = std::fflush(stdout) != 0;
  int e = errno;
  // The stream's error flag stays set after an earlier failed write, so this reports one even when
  // the flush itself succeeds. errno may then be 0, hence the remembered value and, failing that,
  // EIO.
  if (failed || std::ferror(stdout) || std::cout.bad()) {
    if (g_stdout_errno != 0) e = g_stdout_errno;
    if (e == 0) e = EIO;
    return Error("write standard output: " + os_error_text(e));
  }
  return {};
}

std::string capitalize_kind_label(std::string_view word) {
  char32_t cp = 0;
  std::size_t len = decode_utf8(word, cp);
  // An empty or malformed start returns the word untouched.
  if (len == 0) return std::string(word);
  std::string out;
  bool expanded = false;
  // The table goes first because towupper_l maps one character to one character and cannot turn
  // U+00DF into "SS".
  for (const auto& e : kExpansions) {
    if (e.from == cp) {
      for (char32_t c : e.to) encode_utf8(c, out);
      expanded = true;
      break;
    }
  }
  if (!expanded) encode_utf8(simple_upper(cp), out);
  // Only the first code point changes: "image" gives "Image", and U+FB01 followed by "nish" gives
  // "FInish".
  out.append(word.substr(len));
  return out;
}

}  // namespace tandrel
