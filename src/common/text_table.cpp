/*
 * Builds tab-separated lines; table_line joins cells unchanged, so outside text has to be escaped
 * beforehand.
 */
#include "common/text_table.hpp"

#include <nlohmann/json.hpp>

#include "common/outside_text.hpp"

namespace tandrel {

std::string escape_table_cell(std::string_view text) { return escape_controls(text); }

std::string table_cell(const nlohmann::json& object, std::string_view member) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(member));
  // A missing or non-string member gives an empty cell.
  if (it == object.end() || !it->is_string()) return {};
  return escape_table_cell(it->get_ref<const std::string&>());
}

std::string table_line(std::initializer_list<std::string_view> cells) {
  std::string line;
  bool first = true;
  for (std::string_view cell : cells) {
    // The flag keeps the tab after an empty first cell: "", "b" gives "\tb\n".
    if (!first) line += '\t';
    line += cell;
    first = false;
  }
  line += '\n';
  return line;
}

}  // namespace tandrel
