/*
 * Joins the command families into one tree and runs a command line through it. parse_cli hands the
 * arguments to the parser, then read_cli converts the resulting matches, and a failure in either
 * step becomes a report. Top-level specs, their readers and the CliCommand alternatives are tied
 * together by position.
 */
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

// The variant's index doubles as the index into kTopLevel: Palettes is alternative 6 and entry 6
// is the palettes spec. An entry moved in just one of the two lists would yield the wrong name.
std::string_view command_name(const CliCommand& command) { return kTopLevel[command.index()]->name; }

Result<Cli> read_cli(const Matches& root) {
  Cli cli{root.opt_text("profile"),
          read_subcommand<CliCommand>(root, kTopLevel, canvas::read_command, profiles::read_command,
                                      toolbox::read_command, login::read_command, projects::read_command,
                                      models::read_command, palettes::read_command, media_jobs::read_command,
                                      text::read_command, functions::read_command, tasks::read_command,
                                      resources::read_command, styles::read_command, audio::read_command,
                                      video::read_command, three_d::read_command, image::read_command)};
  // The readers return plain values, so a failed conversion is picked up from the matches
  // afterwards; a check made before the reads would miss it.
  if (root.failure()) return *root.failure();
  const Matches* leaf = &root;
  while (leaf->subcommand() != nullptr) leaf = leaf->subcommand();
  // Some leaves, such as projects unuse, declare no json option, so the spec is asked first and
  // the answer for them is false.
  cli.json = leaf->spec().find_option("json") != nullptr && leaf->flag("json");
  return cli;
}

// Each return leaves exactly one of cli and report filled.
CliParse parse_cli(std::span<const std::string> args, GetEnv getenv_fn) {
  CliParse out;
  ParseOutcome parsed = parse_command_line(kRootCommand, args, getenv_fn);
  if (parsed.report) {
    out.report = std::move(parsed.report);
    return out;
  }
  // Relies on the parser having set matches whenever it gives no report.
  auto cli = read_cli(*parsed.matches);
  if (!cli) {
    out.report = conversion_failure_report(kRootCommand, args.empty() ? std::string_view() : args[0], cli.error());
    return out;
  }
  out.cli = std::move(cli).value();
  return out;
}

}  // namespace tandrel::cli
