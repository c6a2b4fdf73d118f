// Output files that hold one JSON document (snapshots, manifests, saved task records): pretty
// printed with two-space indentation and no final newline, written through a staged file beside
// the target, so a reader finds the whole document or none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/staged_file.hpp"

namespace tandrel::generation {

Result<std::string> pretty_json_text(const nlohmann::json& value);

// Writes `value` to `path` (mode 0666 before the umask); the parent directory must exist. With
// Commit::create_new, false when something is at `path` (it is left as it was). Failures read
// "write {path}: {os error}".
Result<bool> write_json_file(const std::filesystem::path& path, const nlohmann::json& value, Commit how);

// The document at `path` when one is there (a regular file, not a link) and reads as JSON whole;
// nothing otherwise. For looking back at what an earlier run left in an output directory.
std::optional<nlohmann::json> read_json_document(const std::filesystem::path& path);

}  // namespace tandrel::generation
