/*
 * Checks and resolves paths, prints JSON and formats numbers, in free functions that share no
 * state. Both public number functions go through one template, and the document form of JSON is
 * the pretty form plus a line end.
 */
#include "local/tool_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/os_error.hpp"

namespace tandrel::local {

namespace fs = std::filesystem;

Status check_image_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return error_with_cause("stat image file: " + path, last_os_error());
  }
  // stat follows symbolic links, so a link to a directory is refused here too.
  if (S_ISDIR(st.st_mode)) return Error("image file must not be a directory: " + path);
  if (st.st_size > 104'857'600) return Error("image file exceeds the 100 MiB upload limit");
  return {};
}

Result<std::string> canonical_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) return os_error(ec.value());
  return p.string();
}

std::string dump_json_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json_document(const nlohmann::json& value) { return dump_json_pretty(value) + "\n"; }

namespace {

// A template, so that a float is formatted at its own precision: 0.1f gives "0.1", where widening
// to double first would give "0.10000000149011612".
template <class T>
std::string fixed_shortest(T value) {
  // Also catches negative zero, which to_chars would write as "-0".
  if (value == 0) return "0";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

}  // namespace

std::string shortest_decimal(double value) { return fixed_shortest(value); }
std::string shortest_decimal(float value) { return fixed_shortest(value); }

}  // namespace tandrel::local
