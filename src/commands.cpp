#include "commands.hpp"

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <variant>

#include "commands/audio.hpp"
#include "commands/canvas.hpp"
#include "commands/functions.hpp"
#include "commands/image.hpp"
#include "commands/login.hpp"
#include "commands/media_jobs.hpp"
#include "commands/models.hpp"
#include "commands/palettes.hpp"
#include "commands/profiles.hpp"
#include "commands/projects.hpp"
#include "commands/resources.hpp"
#include "commands/styles.hpp"
#include "commands/tasks.hpp"
#include "commands/text.hpp"
#include "commands/three_d.hpp"
#include "commands/toolbox.hpp"
#include "commands/video.hpp"
#include "common/utf8.hpp"
#include "platform/package_environment.hpp"
#include "platform/profiles.hpp"

namespace tandrel {

namespace {

// TANDREL_PROFILE when set and valid text; an empty value counts as given.
std::optional<std::string> profile_variable() {
  const char* value = std::getenv("TANDREL_PROFILE");
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Every requested environment name must be the package's own channel: a package cannot be
// pointed at another API.
Status check_requested_profiles(const std::optional<std::string>& option, const std::string& channel) {
  for (const auto& requested : {option, profile_variable()}) {
    if (requested && *requested != channel) {
      return Error("this " + channel + " package cannot select another environment; use the corresponding package");
    }
  }
  return ok_status();
}

Status route(cli::CliCommand&& command, std::span<const std::string> raw) {
  return std::visit(
      [&](auto&& alternative) -> Status {
        using T = std::decay_t<decltype(alternative)>;
        using namespace commands;
        if constexpr (std::is_same_v<T, cli::Canvas>)
          return run_canvas_command(std::move(alternative.command), raw);
        else if constexpr (std::is_same_v<T, cli::Profiles>)
          return run_profiles_command(std::move(alternative.command));
        else if constexpr (std::is_same_v<T, cli::Toolbox>)
          return run_toolbox_command(std::move(alternative.command), raw);
        else if constexpr (std::is_same_v<T, cli::Login>)
          return run_login_command(std::move(alternative.args), raw);
        else if constexpr (std::is_same_v<T, cli::Projects>)
          return run_projects_command(std::move(alternative.command), raw);
        else if constexpr (std::is_same_v<T, cli::Models>)
          return run_models_command(std::move(alternative.args), raw);
        else if constexpr (std::is_same_v<T, cli::Palettes>)
          return run_palettes_command(std::move(alternative.args), raw);
        else if constexpr (std::is_same_v<T, cli::MediaJobs>)
          return run_media_jobs_command(std::move(alternative.command), raw);
        else if constexpr (std::is_same_v<T, cli::Text>)
          return run_text_command(std::move(alternative.command), raw);
        else if constexpr (std::is_same_v<T, cli::Functions>)
          return run_functions_command(std::move(alternative.args), raw);
        else if constexpr (std::is_same_v<T, cli::Tasks>)
          return run_tasks_command(std::move(alternative.command), raw);
        else if constexpr (std::is_same_v<T, cli::Resources>)
          return run_resources_command(std::move(alternative.command), raw);
        else if constexpr (std::is_same_v<T, cli::Styles>)
          return run_styles_command(std::move(alternative.command), raw);
        else if constexpr (std::is_same_v<T, cli::Audio>)
          return run_audio_command(std::move(alternative.command), raw);
        else if constexpr (std::is_same_v<T, cli::Video>)
          return run_video_command(std::move(alternative.command), raw);
        else if constexpr (std::is_same_v<T, cli::ThreeD>)
          return run_three_d_command(std::move(alternative.command), raw);
        else if constexpr (std::is_same_v<T, cli::Image>)
          return run_image_command(std::move(alternative.command), raw);
        else
          static_assert(!sizeof(T), "every top-level command has an arm");
      },
      std::move(command));
}

}  // namespace

Status run_command(cli::Cli&& cli, std::span<const std::string> raw_args) {
  // The profiles commands fix no environment and ignore --profile and TANDREL_PROFILE.
  if (auto* profiles = std::get_if<cli::Profiles>(&cli.command)) {
    return commands::run_profiles_command(std::move(profiles->command));
  }
  TRY_ASSIGN(platform::PackageEnvironment package, platform::read_package_environment());
  TRY(check_requested_profiles(cli.profile, package.channel));
  TRY(platform::set_cli_environment({package.channel, package.api_url, std::nullopt, std::nullopt}));
  return route(std::move(cli.command), raw_args);
}

}  // namespace tandrel
