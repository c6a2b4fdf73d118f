// Where the per-user configuration directory is. Everything kept between runs (sessions, active
// accounts, recovery receipts) lives below it; separate processes share it, so every
// read-modify-write goes through lock_file_for_update and write_json_atomic (file_lock.hpp,
// atomic_file.hpp).
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace tandrel::platform {

// TANDREL_CONFIG_DIR (absolute), else $XDG_CONFIG_HOME/tandrel-cli, else
// $HOME/.config/tandrel-cli. An empty variable counts as unset. Creates nothing.
Result<std::filesystem::path> resolve_config_dir();

}  // namespace tandrel::platform
