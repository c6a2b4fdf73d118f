#include "cli/root.hpp"

#include <array>

namespace tandrel::cli {
namespace {

constexpr auto kRootOptions =
    options(opt::text("profile").global().help("Select an isolated API environment; also accepts TANDREL_PROFILE"));

// The order of the root help and of the CliCommand alternatives.
constexpr const CommandSpec* kTopLevel[] = {
    &canvas::kCommand,  &profiles::kCommand,  &toolbox::kCommand,    &login::kCommand, &projects::kCommand,
    &models::kCommand,  &palettes::kCommand,  &media_jobs::kCommand, &text::kCommand,  &functions::kCommand,
    &tasks::kCommand,   &resources::kCommand, &styles::kCommand,     &audio::kCommand, &video::kCommand,
    &three_d::kCommand, &image::kCommand,
};

}  // namespace

constexpr CommandSpec kRootCommand =
    CommandSpec::group(kProgramName, kTopLevel)
        .with_about("Command-line prototype of the Tandrel platform: make and deliver game assets without a browser")
        .with_options(kRootOptions)
        .with_version(kProgramVersion);

std::string_view command_name(const CliCommand& command) { return kTopLevel[command.index()]->name; }

Result<Cli> read_cli(const Matches& root) {
  Cli cli{root.opt_text("profile"), Canvas{}};
  const Matches* sub = root.subcommand();
  std::string_view name = root.subcommand_name();
  if (!sub) {
    root.fail_unknown_subcommand();
  } else if (name == canvas::kCommand.name) {
    cli.command = Canvas{canvas::read_command(*sub)};
  } else if (name == profiles::kCommand.name) {
    cli.command = Profiles{profiles::read_command(*sub)};
  } else if (name == toolbox::kCommand.name) {
    cli.command = Toolbox{toolbox::read_command(*sub)};
  } else if (name == login::kCommand.name) {
    cli.command = Login{login::read_command(*sub)};
  } else if (name == projects::kCommand.name) {
    cli.command = Projects{projects::read_command(*sub)};
  } else if (name == models::kCommand.name) {
    cli.command = Models{models::read_command(*sub)};
  } else if (name == palettes::kCommand.name) {
    cli.command = Palettes{palettes::read_command(*sub)};
  } else if (name == media_jobs::kCommand.name) {
    cli.command = MediaJobs{media_jobs::read_command(*sub)};
  } else if (name == text::kCommand.name) {
    cli.command = Text{text::read_command(*sub)};
  } else if (name == functions::kCommand.name) {
    cli.command = Functions{functions::read_command(*sub)};
  } else if (name == tasks::kCommand.name) {
    cli.command = Tasks{tasks::read_command(*sub)};
  } else if (name == resources::kCommand.name) {
    cli.command = Resources{resources::read_command(*sub)};
  } else if (name == styles::kCommand.name) {
    cli.command = Styles{styles::read_command(*sub)};
  } else if (name == audio::kCommand.name) {
    cli.command = Audio{audio::read_command(*sub)};
  } else if (name == video::kCommand.name) {
    cli.command = Video{video::read_command(*sub)};
  } else if (name == three_d::kCommand.name) {
    cli.command = ThreeD{three_d::read_command(*sub)};
  } else if (name == image::kCommand.name) {
    cli.command = Image{image::read_command(*sub)};
  } else {
    root.fail_unknown_subcommand();
  }
  if (root.failure()) return *root.failure();
  const Matches* leaf = &root;
  while (leaf->subcommand() != nullptr) leaf = leaf->subcommand();
  cli.json = leaf->spec().find_option("json") != nullptr && leaf->flag("json");
  return cli;
}

CliParse parse_cli(std::span<const std::string> args, GetEnv getenv_fn) {
  CliParse out;
  ParseOutcome parsed = parse_command_line(kRootCommand, args, getenv_fn);
  if (parsed.report) {
    out.report = std::move(parsed.report);
    return out;
  }
  auto cli = read_cli(*parsed.matches);
  if (!cli) {
    out.report = conversion_failure_report(kRootCommand, args.empty() ? std::string_view() : args[0], cli.error());
    return out;
  }
  out.cli = std::move(cli).value();
  return out;
}

}  // namespace tandrel::cli
