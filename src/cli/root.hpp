// The root of the command tree: the global --profile option, the 17 top-level commands in their
// fixed order, and the typed command line `Cli` that main hands to run_command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/audio.hpp"
#include "cli/canvas.hpp"
#include "cli/engine.hpp"
#include "cli/functions.hpp"
#include "cli/image.hpp"
#include "cli/login.hpp"
#include "cli/media_jobs.hpp"
#include "cli/models.hpp"
#include "cli/option_groups.hpp"
#include "cli/palettes.hpp"
#include "cli/profiles.hpp"
#include "cli/projects.hpp"
#include "cli/resources.hpp"
#include "cli/styles.hpp"
#include "cli/tasks.hpp"
#include "cli/text.hpp"
#include "cli/three_d.hpp"
#include "cli/toolbox.hpp"
#include "cli/video.hpp"
#include "common/result.hpp"

namespace tandrel::cli {

inline constexpr std::string_view kProgramName = "tandrel-cli";
inline constexpr std::string_view kProgramVersion = "1.2.1";

// The alternatives of CliCommand: a group holds its family's union, a leaf its option record.
using Canvas = Subgroup<struct CanvasTag, canvas::CanvasCommand>;
using Profiles = Subgroup<struct ProfilesTag, profiles::ProfilesCommand>;
using Toolbox = Subgroup<struct ToolboxTag, toolbox::ToolboxCommand>;
using Login = Subcommand<struct LoginTag, login::LoginArgs>;
using Projects = Subgroup<struct ProjectsTag, projects::ProjectsCommand>;
using Models = Subcommand<struct ModelsTag, ModelsArgs>;
using Palettes = Subcommand<struct PalettesTag, JsonSessionArgs>;
using MediaJobs = Subgroup<struct MediaJobsTag, media_jobs::MediaJobsCommand>;
using Text = Subgroup<struct TextTag, text::TextCommand>;
using Functions = Subcommand<struct FunctionsTag, functions::FunctionsArgs>;
using Tasks = Subgroup<struct TasksTag, tasks::TasksCommand>;
using Resources = Subgroup<struct ResourcesTag, resources::ResourcesCommand>;
using Styles = Subgroup<struct StylesTag, styles::StylesCommand>;
using Audio = Subgroup<struct AudioTag, audio::AudioCommand>;
using Video = Subgroup<struct VideoTag, video::VideoCommand>;
using ThreeD = Subgroup<struct ThreeDTag, three_d::ThreeDCommand>;
using Image = Subgroup<struct ImageTag, image::ImageCommand>;

using CliCommand = std::variant<Canvas, Profiles, Toolbox, Login, Projects, Models, Palettes, MediaJobs, Text,
                                Functions, Tasks, Resources, Styles, Audio, Video, ThreeD, Image>;

// The typed command line.
struct Cli {
  std::optional<std::string> profile;  // the global --profile, when given
  CliCommand command;
  bool json = false;  // the command's --json was given: its result is one JSON document
};

// The whole command tree.
extern const CommandSpec kRootCommand;

// The top-level command name of an alternative ("media-jobs", "3d", ...).
std::string_view command_name(const CliCommand& command);

// Turns the matches of a successful parse into the typed command line.
Result<Cli> read_cli(const Matches& root);

// Parsing and conversion together: either the typed command line or the report that ends the run
// (help and version on standard output with exit 0, usage errors on standard error with exit 2).
struct CliParse {
  std::optional<Cli> cli;
  std::optional<ParseReport> report;
};
CliParse parse_cli(std::span<const std::string> args, GetEnv getenv_fn = nullptr);

}  // namespace tandrel::cli
