/*
 * Builds the authenticated client for a command and settles which project it works on.
 * open_api_context joins the stored session with the resolved API URL; resolve_project then takes
 * an explicit ID or the binding file in the current directory. Either way the ID passes through
 * validate_project, so a project is returned only after the server has confirmed it.
 */
#include "platform/project_context.hpp"

#include "common/file_io.hpp"
#include "common/json_reader.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "platform/profiles.hpp"
#include "platform/session_store.hpp"
#include "platform/url.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace tandrel::platform {

namespace jr = json_reader;
using json = nlohmann::json;

namespace {

// Unknown fields are refused, so a key added to binding_to_json must be added here too, or the
// written file no longer decodes.
Status read_value(const jr::Node& node, Binding& out) {
  return jr::read_record(node, "Binding", jr::UnknownFields::reject,
                         {
                             jr::required("schemaVersion", out.schema_version),
                             jr::required("apiOrigin", out.api_origin),
                             jr::required("accountId", out.account_id),
                             jr::required("projectId", out.project_id),
                         });
}

}  // namespace

Result<ApiContext> open_api_context(const args::SessionArgs& options, std::shared_ptr<const TransportSeams> seams) {
  TRY_ASSIGN(std::filesystem::path session_path, resolve_session_path(options.session_file));
  TRY_ASSIGN(Session session, read_session(session_path));
  if (trim_ascii_space(session.access_token).empty()) {
    return Error("session does not contain an access token; run login first");
  }
  TRY_ASSIGN(std::string api_url, resolve_api_url(options.api.api_url));
  // The session's own URL is checked against the resolved one before its token is handed to a
  // client.
  TRY(check_session_environment(session.api_url, api_url));
  TRY_ASSIGN(ApiClient client, create_api_client(api_url, session.access_token, std::move(seams)));
  // These values are copied out while the session is still whole; it is moved into the result
  // below.
  client.session_identity = SessionIdentity{session.user.id, session.phone};
  client.session_file = session_path;
  return ApiContext{std::move(client), std::move(session)};
}

Result<json> validate_project(const ApiClient& client, std::string_view project_id) {
  std::string_view trimmed = trim_ascii_space(project_id);
  if (trimmed.empty()) {
    return Error("project ID must not be blank; use projects list or projects create --name NAME");
  }
  // The ID is encoded to stay a single path segment of the request, while the reply is compared
  // with the unencoded, trimmed text.
  TRY_ASSIGN(std::string segment, encode_api_path_segment(trimmed));
  TRY_ASSIGN(json project,
             request_api_data(client, HttpMethod::Get, "/api/v1/projects/" + segment, "validate project"));
  auto id = project.is_object() ? project.find("id") : project.end();
  // The reply must repeat the requested ID exactly: " p1 " asks for "p1" and accepts only "p1". A
  // missing or non-string ID fails the same way.
  if (!project.is_object() || id == project.end() || !id->is_string() || id->get_ref<const std::string&>() != trimmed) {
    return Error("project response does not match the requested ID");
  }
  return project;
}

// Asks the server, not the stored session, who the token belongs to. A missing, non-string or
// blank ID at any level falls through to the one error at the end.
Result<std::string> current_account_id(const ApiClient& client) {
  TRY_ASSIGN(json data, request_api_data(client, HttpMethod::Get, "/api/v1/account/me", "read current account"));
  if (data.is_object()) {
    auto user = data.find("user");
    if (user != data.end() && user->is_object()) {
      auto id = user->find("id");
      if (id != user->end() && id->is_string() && !trim_ascii_space(id->get_ref<const std::string&>()).empty()) {
        return id->get<std::string>();
      }
    }
  }
  return Error("account response has no user ID");
}

// Looks only in the working directory at the time of the call; parent directories are not
// searched.
Result<std::filesystem::path> project_binding_path() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return os_error(ec.value());
  return cwd / ".tandrel" / "project.json";
}

Result<Binding> decode_binding(std::string_view text) {
  Binding binding;
  TRY(jr::decode_document(text, [&](const jr::Node& n) { return read_value(n, binding); }));
  return binding;
}

nlohmann::ordered_json binding_to_json(const Binding& binding) {
  nlohmann::ordered_json out;
  out["schemaVersion"] = binding.schema_version;
  out["apiOrigin"] = binding.api_origin;
  out["accountId"] = binding.account_id;
  out["projectId"] = binding.project_id;
  return out;
}

Result<std::pair<std::string, json>> resolve_project(const ApiClient& client,
                                                     const std::optional<std::string>& explicit_project_id) {
  // An explicit ID bypasses the binding file altogether, so a broken or foreign binding does not
  // matter and no account request is made.
  if (explicit_project_id) {
    TRY_ASSIGN(json project, validate_project(client, *explicit_project_id));
    return std::pair<std::string, json>{std::string(trim_ascii_space(*explicit_project_id)), std::move(project)};
  }
  TRY_ASSIGN(std::filesystem::path path, project_binding_path());
  auto text = read_state_file(path);
  if (text && !is_valid_utf8(*text)) text = Error("stream did not contain valid UTF-8");
  if (!text) {
    return std::move(text).error().context("no project binding at " + path.string() +
                                           "; use projects use PROJECT_ID or --project-id");
  }
  auto decoded = decode_binding(*text);
  if (!decoded) return std::move(decoded).error().context("decode project binding");
  Binding binding = std::move(decoded).value();
  if (binding.schema_version != 1) return Error("unsupported project binding schemaVersion");
  // Both addresses are normalised, so different spellings of the same one can match. This and the
  // other local checks come before the two requests below, so an unusable binding fails without
  // network traffic.
  TRY_ASSIGN(std::string bound_origin, normalize_api_url(binding.api_origin));
  TRY_ASSIGN(std::string client_origin, normalize_api_url(client.base_url));
  if (bound_origin != client_origin) {
    return Error(
        "project binding belongs to a different API environment; select the matching --profile or an "
        "explicit --project-id");
  }
  if (trim_ascii_space(binding.account_id).empty() || trim_ascii_space(binding.project_id).empty()) {
    return Error("incomplete project binding");
  }
  TRY_ASSIGN(std::string account_id, current_account_id(client));
  // The binding counts only for the account that made it; after a login as someone else the
  // project must be chosen again.
  if (binding.account_id != account_id) {
    return Error("project binding belongs to a different account; select a project for the current account");
  }
  // The binding may be older than the project's current state, so the server is asked even though
  // the file is well formed.
  TRY_ASSIGN(json project, validate_project(client, binding.project_id));
  return std::pair<std::string, json>{binding.project_id, std::move(project)};
}

}  // namespace tandrel::platform
