/*
 * Carries a parsed command line to the body of its family and hands the outcome to the printer.
 * run_command calls run_parsed, which settles the package's environment and then lets route pick
 * the `run` overload for the alternative the command variant holds. The environment steps come
 * before routing, so a failure in any of them returns its error with no command body started. The
 * profiles family branches off ahead of those steps.
 */
#include "commands.hpp"

#include <cstdlib>
#include <optional>
#include <variant>

#include "commands/audio.hpp"
#include "commands/canvas.hpp"
#include "commands/dispatch.hpp"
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
  // Bytes that are not valid UTF-8 count as unset, so they raise no error and cannot cause a
  // mismatch later. The null test comes first because an unset variable leaves no text to check.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Every requested environment name must be the package's own channel: a package cannot be
// pointed at another API.
Status check_requested_profiles(const std::optional<std::string>& option, const std::string& channel) {
  // Neither source overrides the other: both are compared, and an absent one passes. With channel
  // "a", option "a" and variable "b", the option passes and the variable still returns the error.
  for (const auto& requested : {option, profile_variable()}) {
    if (requested && *requested != channel) {
      return Error("this " + channel + " package cannot select another environment; use the corresponding package");
    }
  }
  return ok_status();
}

// Keep these overloads above route, whose lambda finds `run` among the declarations that precede
// it. An alternative with no overload stops the build at the static_assert in dispatch_with_raw.
Result<CommandOutput> run(const cli::Canvas& c) { return commands::run_canvas_command(c.command); }
Result<CommandOutput> run(const cli::Profiles& c) { return commands::run_profiles_command(c.command); }
Result<CommandOutput> run(const cli::Toolbox& c) { return commands::run_toolbox_command(c.command); }
Result<CommandOutput> run(const cli::Login& c) { return commands::run_login_command(c.args); }
Result<CommandOutput> run(const cli::Projects& c) { return commands::run_projects_command(c.command); }
Result<CommandOutput> run(const cli::Models& c) { return commands::run_models_command(c.args); }
Result<CommandOutput> run(const cli::Palettes& c) { return commands::run_palettes_command(c.args); }
Result<CommandOutput> run(const cli::MediaJobs& c) { return commands::run_media_jobs_command(c.command); }
Result<CommandOutput> run(const cli::Functions& c) { return commands::run_functions_command(c.args); }
Result<CommandOutput> run(const cli::Tasks& c) { return commands::run_tasks_command(c.command); }
Result<CommandOutput> run(const cli::Resources& c) { return commands::run_resources_command(c.command); }
Result<CommandOutput> run(const cli::Styles& c) { return commands::run_styles_command(c.command); }
Result<CommandOutput> run(const cli::Audio& c) { return commands::run_audio_command(c.command); }
Result<CommandOutput> run(const cli::Video& c, commands::RawArgs raw) {
  return commands::run_video_command(c.command, raw);
}
Result<CommandOutput> run(const cli::ThreeD& c, commands::RawArgs raw) {
  return commands::run_three_d_command(c.command, raw);
}
Result<CommandOutput> run(const cli::Image& c, commands::RawArgs raw) {
  return commands::run_image_command(c.command, raw);
}
Result<CommandOutput> run(const cli::Text& c, commands::RawArgs raw) {
  return commands::run_text_command(c.command, raw);
}

// A family whose bodies re-read the typed order of the command line takes the raw argument vector
// as well; the others never see it.
Result<CommandOutput> route(const cli::CliCommand& command, commands::RawArgs raw) {
  // The lambda's return type names the call, so it accepts (c, raw) just when `run` has an
  // overload for both, and dispatch_with_raw tries that form first. For cli::Image the pack holds
  // raw; for cli::Audio it is empty and run(c) is called.
  return commands::dispatch_with_raw(
      command, raw, [](const auto& c, auto... typed) -> decltype(run(c, typed...)) { return run(c, typed...); });
}

Result<CommandOutput> run_parsed(const cli::Cli& cli, std::span<const std::string> raw_args) {
  // The profiles commands fix no environment and ignore --profile and TANDREL_PROFILE.
  if (const auto* profiles = std::get_if<cli::Profiles>(&cli.command)) return run(*profiles);
  // The channel read here is what the next step compares against, and the environment is set only
  // after that check passes, so a rejected profile never reaches set_cli_environment.
  TRY_ASSIGN(platform::PackageEnvironment package, platform::read_package_environment());
  TRY(check_requested_profiles(cli.profile, package.channel));
  TRY(platform::set_cli_environment({package.channel, package.api_url, std::nullopt, std::nullopt}));
  return route(cli.command, raw_args);
}

}  // namespace

// Although taken as an rvalue, `cli` is passed on by const reference and nothing is moved out of
// it.
Status run_command(cli::Cli&& cli, std::span<const std::string> raw_args) {
  // The one place where a command's result reaches standard output.
  return print_command_result(run_parsed(cli, raw_args));
}

}  // namespace tandrel
