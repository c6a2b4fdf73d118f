// Atomic replacement of state files: a reader sees the previous version or the new one, never a
// part. The bytes go to "<name without extension>.<uuid>.tmp" beside the target (created new,
// mode 0600), are synced, renamed over the target, and the directory is synced so the new version
// survives a crash. On failure the temporary file is removed and the target keeps its content.
//
// Use write_json_atomic for a generic JSON state file; record writers with their own messages
// (sessions, receipts, bindings) call create_state_dirs and replace_file_atomic and add their
// own context.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "common/file_io.hpp"
#include "common/result.hpp"
#include "common/temporary.hpp"

namespace tandrel::platform {

// `path` with its extension replaced by "<uuid>.tmp": session.json -> session.<uuid>.tmp; a name
// without extension (state, .hidden) gets ".<uuid>.tmp" appended.
std::filesystem::path temp_path_for(const std::filesystem::path& path, std::string_view uuid);
// The kind of those temporary names, for StagedFile.
TempName state_temp_name(const std::filesystem::path& path);

// Creates `dir` with its missing ancestors, each new one with mode 0700 (state below the
// configuration directory is private to the user). Fails with the bare operating-system error.
Status create_state_dirs(const std::filesystem::path& dir);

// Writes `bytes` to `target` through a temporary file as above. The parent directory must exist.
// Errors carry the operating-system message only; the caller adds its context.
Status replace_file_atomic(const std::filesystem::path& target, std::string_view bytes, FileOps& ops = file_ops());

// Pretty JSON (two-space indentation, no trailing newline) of `value`, members in its own order.
std::string encode_state_json(const nlohmann::ordered_json& value);

// Creates the parent directories (bare OS error), then replaces `path` atomically with the value
// as pretty JSON; failures of the file itself read "save <path>: <os error>".
Status write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                         FileOps& ops = file_ops());
Status write_json_atomic(const std::filesystem::path& path, const nlohmann::json& value, FileOps& ops = file_ops());

}  // namespace tandrel::platform
