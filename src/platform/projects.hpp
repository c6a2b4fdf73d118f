// The `projects` commands: list, create and show the account's platform projects, and bind the
// working directory to one of them (.tandrel/project.json) or remove that binding. Each returns
// the JSON document the command prints.
#pragma once

#include "args/projects.hpp"
#include "common/result.hpp"
#include "platform/atomic_file.hpp"
#include "platform/project_context.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::platform {

// {bindingFile, binding, project}
Result<nlohmann::json> projects_use(const args::SessionArgs& session, std::string_view project_id);
// {bindingFile, removed}; needs no session and sends nothing.
Result<nlohmann::json> projects_unuse();
Result<nlohmann::json> projects_list(const args::projects::ListArgs& args);
Result<nlohmann::json> projects_create(const args::SessionArgs& session, std::string_view name);
Result<nlohmann::json> projects_get(const args::SessionArgs& session, const std::optional<std::string>& project_id);

// Replaces the binding file atomically; the caller holds the binding's lock. A failure to create
// the directory is the bare OS error; anything later reads "save <path>: ...".
Status write_binding(const std::filesystem::path& path, const Binding& binding, FileOps& ops = file_ops());

}  // namespace tandrel::platform
