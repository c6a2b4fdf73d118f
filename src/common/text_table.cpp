#include "common/text_table.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace tandrel {

std::string escape_table_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buffer[16];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
      out += buffer;
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F in UTF-8; U+009B alone starts a terminal control sequence.
      std::snprintf(buffer, sizeof buffer, "\\u{%02X}", static_cast<unsigned char>(text[i + 1]));
      out += buffer;
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string table_cell(const nlohmann::json& object, std::string_view member) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(member));
  if (it == object.end() || !it->is_string()) return {};
  return escape_table_cell(it->get_ref<const std::string&>());
}

std::string table_line(std::initializer_list<std::string_view> cells) {
  std::string line;
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) line += '\t';
    line += cell;
    first = false;
  }
  line += '\n';
  return line;
}

}  // namespace tandrel
