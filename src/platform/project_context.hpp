// What every logged-in API command starts from: the ApiContext (stored session, the API base URL
// of the fixed environment, and a client that can refresh its token), and the project a command
// works on, from --project-id or from the directory's binding in .tandrel/project.json.
#pragma once

#include "args/option_groups.hpp"
#include "common/result.hpp"
#include "platform/session_store.hpp"
#include "platform/transport.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tandrel::platform {

struct ApiContext {
  ApiClient client;  // base URL, token, session file and identity all set
  Session session;   // as read when the context was opened; refreshes update only the file
};

// The project binding of a working directory. All four members are required and no other is
// allowed; the file is written in this member order.
struct Binding {
  std::uint32_t schema_version = 1;
  std::string api_origin;
  std::string account_id;
  std::string project_id;
};

// From a command's --session-file and --api-url options.
Result<ApiContext> open_api_context(const args::SessionArgs& options,
                                    std::shared_ptr<const TransportSeams> seams = nullptr);

// GET the project by its trimmed ID and check that the answer is that project.
Result<nlohmann::json> validate_project(const ApiClient& client, std::string_view project_id);

// The user ID of the account the client's token belongs to, as sent.
Result<std::string> current_account_id(const ApiClient& client);

// <current directory>/.tandrel/project.json
Result<std::filesystem::path> project_binding_path();

// The reader's message on failure; the caller adds its context.
Result<Binding> decode_binding(std::string_view text);
nlohmann::ordered_json binding_to_json(const Binding& binding);

// The project ID and project of a command: the explicit ID when given, else the directory's
// binding checked against the API environment and the current account.
Result<std::pair<std::string, nlohmann::json>> resolve_project(const ApiClient& client,
                                                               const std::optional<std::string>& explicit_project_id);

}  // namespace tandrel::platform
