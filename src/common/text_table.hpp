// Tab-separated text tables of server data. Cells come from API answers, so control characters
// are escaped: a name holding a terminal escape sequence or a tab must not rewrite the user's
// screen or shift the columns.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tandrel {

// `text` with its control characters escaped, newline and tab included (escape_controls).
std::string escape_table_cell(std::string_view text);

// The cell of a JSON member: its text when it is a string, else the empty text; escaped.
std::string table_cell(const nlohmann::json& object, std::string_view member);

// The cells joined by one tab, ending in a newline (cells are used as given).
std::string table_line(std::initializer_list<std::string_view> cells);

}  // namespace tandrel
