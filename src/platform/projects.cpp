/*
 * Lists, creates, shows, binds and unbinds projects. Each command that needs the API opens its
 * context from the session options first, sends through that context's client, and returns JSON
 * for printing. Binding finishes its network checks before it takes the lock on the binding file,
 * so the lock covers only local work. Writing and removing the binding both run under the lock of
 * that same path.
 */
#include "platform/projects.hpp"

#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "platform/file_lock.hpp"
#include "platform/profiles.hpp"
#include "platform/session_store.hpp"
#include "platform/url.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

namespace tandrel::platform {

using json = nlohmann::json;

namespace {

// The binding path is printed as JSON text, which must be valid UTF-8; refusing it up front
// keeps a command from binding or unbinding and then failing to say so.
Result<std::filesystem::path> printable_binding_path() {
  TRY_ASSIGN(std::filesystem::path path, project_binding_path());
  if (!is_valid_utf8(path.string())) {
    return Error("project binding path is not valid UTF-8: " + path.string());
  }
  return path;
}

// Plain json sorts its keys, so the printed object reads accountId, apiOrigin, projectId,
// schemaVersion, unlike the file, which keeps the member order of Binding.
json binding_object(const Binding& binding) {
  return json{{"schemaVersion", binding.schema_version},
              {"apiOrigin", binding.api_origin},
              {"accountId", binding.account_id},
              {"projectId", binding.project_id}};
}

}  // namespace

Status write_binding(const std::filesystem::path& path, const Binding& binding, FileOps& ops) {
  TRY(create_state_dirs(path.parent_path()));
  return replace_file_atomic(path, encode_state_json(binding_to_json(binding)), ops).context("save " + path.string());
}

Result<json> projects_use(const args::SessionArgs& session, std::string_view project_id) {
  TRY_ASSIGN(ApiContext context, open_api_context(session));
  TRY_ASSIGN(json project, validate_project(context.client, project_id));
  TRY_ASSIGN(std::string account_id, current_account_id(context.client));
  TRY_ASSIGN(std::filesystem::path path, printable_binding_path());
  TRY_ASSIGN(LockGuard guard, lock_file_for_update(path));
  TRY_ASSIGN(std::string api_origin, normalize_api_url(context.client.base_url));
  // The ID is trimmed as validate_project trims it for the request; otherwise the file could hold
  // a spelling that was not the one checked.
  Binding binding{1, std::move(api_origin), std::move(account_id), std::string(trim_ascii_space(project_id))};
  TRY(write_binding(path, binding));
  guard.release();
  return json{{"bindingFile", path.string()}, {"binding", binding_object(binding)}, {"project", std::move(project)}};
}

Result<json> projects_unuse() {
  TRY_ASSIGN(std::filesystem::path path, printable_binding_path());
  auto result = [&](bool removed) { return json{{"bindingFile", path.string()}, {"removed", removed}}; };
  // A directory without a binding answers removed=false without asking for the lock.
  if (!entry_exists(path)) return result(false);
  TRY_ASSIGN(LockGuard guard, lock_file_for_update(path));
  std::error_code ec;
  if (!std::filesystem::remove(path, ec)) {
    // remove() returns false with no error code when the file is already gone, as when another
    // process unbinds between the check above and the lock.
    if (!ec || ec == std::errc::no_such_file_or_directory) return result(false);
    return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")").context("remove project binding");
  }
  guard.release();
  return result(true);
}

Result<json> projects_list(const args::projects::ListArgs& args) {
  TRY_ASSIGN(ApiContext context, open_api_context(args.session));
  std::string query = "page=" + std::to_string(args.pages.page) + "&pageSize=" + std::to_string(args.pages.page_size);
  // An unencoded & or # in the keyword would end the parameter early.
  if (args.keyword) query += "&keyword=" + form_urlencode(*args.keyword);
  return request_api_data(context.client, HttpMethod::Get, "/api/v1/projects?" + query, "list projects");
}

Result<json> projects_create(const args::SessionArgs& session, std::string_view name) {
  std::string_view trimmed = trim_ascii_space(name);
  // Refused before the context is opened, so a blank name costs no session read and no request.
  if (trimmed.empty()) return Error("project name must not be blank");
  TRY_ASSIGN(ApiContext context, open_api_context(session));
  json body{{"name", std::string(trimmed)}, {"metadata", {{"source", "cli"}}}};
  return request_api_data(context.client, HttpMethod::Post, "/api/v1/projects", body, "create project");
}

Result<json> projects_get(const args::SessionArgs& session, const std::optional<std::string>& project_id) {
  TRY_ASSIGN(ApiContext context, open_api_context(session));
  TRY_ASSIGN(auto resolved, resolve_project(context.client, project_id));
  auto& [id, project] = resolved;
  TRY_ASSIGN(std::optional<std::string> link, project_web_url(id));
  // Indexing by key turns a null value into an object and throws on other non-object types, hence
  // the test.
  if (link && project.is_object()) project["projectUrl"] = *link;
  // The name is a structured binding, not a local variable, so without the move the JSON would be
  // copied.
  return std::move(project);
}

}  // namespace tandrel::platform
