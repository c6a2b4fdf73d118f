/*
 * Opens an API context from the session options and sends one GET for the relighting
 * configuration, whose answer or error becomes the command's JSON result.
 */
#include "generation/relight_config.hpp"

#include <nlohmann/json.hpp>

#include "platform/project_context.hpp"

namespace tandrel::generation {

Result<CommandOutput> run_relight_config(const args::SessionArgs& args) {
  TRY_ASSIGN(platform::ApiContext context, platform::open_api_context(args));
  return json_result(platform::request_api_data(context.client, platform::HttpMethod::Get,
                                                "/api/v1/image-relighting/config", "relighting config"));
}

}  // namespace tandrel::generation
