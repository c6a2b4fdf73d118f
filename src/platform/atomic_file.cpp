#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/os_error.hpp"
#include "common/staged_file.hpp"

namespace tandrel::platform {

namespace {

// The name up to and with the dot that starts its extension; a dot that begins the name does not
// start one.
std::string stem_with_dot(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    name.resize(dot + 1);
  } else {
    name += '.';
  }
  return name;
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& path, std::string_view uuid) {
  return path.parent_path() / (stem_with_dot(path) + std::string(uuid) + ".tmp");
}

TempName state_temp_name(const std::filesystem::path& path) { return TempName::of_kind(stem_with_dot(path), ".tmp"); }

Status create_state_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return ok_status();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
    return os_error(ENOTDIR);
  }
  if (errno != ENOENT) return last_os_error();
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(create_state_dirs(dir.parent_path()));
  if (file_ops().mkdir(AT_FDCWD, dir.c_str(), 0700) != 0 && errno != EEXIST) return last_os_error();
  return ok_status();
}

Status replace_file_atomic(const std::filesystem::path& target, std::string_view bytes, FileOps& ops) {
  TRY_ASSIGN(StagedFile file, StagedFile::create(target, state_temp_name(target), 0600, ops));
  TRY(file.write(bytes));
  Result<bool> placed = file.commit(Commit::replace);
  if (!placed) return std::move(placed).error();
  return ok_status();
}

std::string encode_state_json(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 cannot reach state values (readers and the command line refuse it); replacing
  // keeps this writer from throwing all the same.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value, FileOps& ops) {
  TRY(create_state_dirs(path.parent_path()));
  return replace_file_atomic(path, encode_state_json(value), ops).context("save " + path.string());
}

Status write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value, FileOps& ops) {
  return write_json_atomic(path, nlohmann::ordered_json(value), ops);
}

}  // namespace tandrel::platform
