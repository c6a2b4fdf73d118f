/*
 * Builds the option tables and specs of three subcommands, gathers them under one group and reads
 * the chosen one into its record. The list of specs and the list of readers are matched by
 * position, so both must keep the order of the ProfilesCommand alternatives.
 */
#include "cli/profiles.hpp"

namespace tandrel::cli::profiles {
namespace {

constexpr auto kSetOptions =
    options(opt::text("name").positional().required(), opt::text("api_url").required(),
            opt::text("web_url").help("Website base URL for informational project links; never opens a browser"),
            opt::text("account_id"));

constexpr std::string_view kLegacy[] = {"legacy"};
// Exactly one way of choosing is accepted: "use dev" gives the name dev with legacy false, and
// "use --legacy" gives no name with legacy true. Both together, or neither, break the rules set
// here.
constexpr auto kUseOptions =
    options(opt::text("name").positional().required().required_unless(kLegacy).conflicts(kLegacy), opt::flag("legacy"));

constexpr CommandSpec kSet = CommandSpec::leaf("set", kSetOptions)
                                 .with_about("Save an environment. Does not log in or change the current default");
constexpr CommandSpec kList =
    CommandSpec::leaf("list", {}).with_about("List environment configuration; never prints credentials");
constexpr CommandSpec kUse = CommandSpec::leaf("use", kUseOptions)
                                 .with_about("Select the default environment, or --legacy to use legacy CLI selection");

constexpr const CommandSpec* kProfilesSubs[] = {&kSet, &kList, &kUse};

}  // namespace

// The extern declaration in the header gives this constexpr object external linkage; without it a
// constant at namespace scope would be visible in this source file alone.
constexpr CommandSpec kCommand = CommandSpec::group("profiles", kProfilesSubs)
                                     .with_about("Configure API environments without opening a browser or logging in");

ProfilesCommand read_command(const Matches& m) {
  return read_subcommand<ProfilesCommand>(
      m, kProfilesSubs,
      [](const Matches& s) {
        return SetArgs{s.text("name"), s.text("api_url"), s.opt_text("web_url"), s.opt_text("account_id")};
      },
      [](const Matches&) { return List{}; },
      [](const Matches& s) {
        return UseArgs{s.opt_text("name"), s.flag("legacy")};
      });
}

}  // namespace tandrel::cli::profiles
