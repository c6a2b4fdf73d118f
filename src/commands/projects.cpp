#include "commands/projects.hpp"

#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "commands/api_session.hpp"
#include "output/public_output.hpp"
#include "platform/projects.hpp"

namespace tandrel::commands {

// Every projects subcommand prints JSON, with or without --json.
Status run_projects_command(cli::projects::ProjectsCommand&& command, std::span<const std::string> raw_args) {
  (void)raw_args;
  namespace p = cli::projects;
  Result<nlohmann::json> result = std::visit(
      [](auto& sub) -> Result<nlohmann::json> {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, p::Use>) {
          return platform::projects_use(session_options(sub.args.session), sub.args.project_id);
        } else if constexpr (std::is_same_v<T, p::Unuse>) {
          return platform::projects_unuse();
        } else if constexpr (std::is_same_v<T, p::List>) {
          platform::ProjectListOptions options;
          options.session = session_options(sub.args.session);
          options.page = sub.args.page;
          options.page_size = sub.args.page_size;
          options.keyword = std::move(sub.args.keyword);
          return platform::projects_list(options);
        } else if constexpr (std::is_same_v<T, p::Create>) {
          return platform::projects_create(session_options(sub.args.session), sub.args.name);
        } else {
          return platform::projects_get(session_options(sub.args.session), sub.args.project_id);
        }
      },
      command);
  TRY_ASSIGN(nlohmann::json document, std::move(result));
  return print_json(document);
}

}  // namespace tandrel::commands
