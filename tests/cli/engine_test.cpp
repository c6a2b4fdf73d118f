// The command-line engine on a small tree of its own: value forms, hyphen-led values, repeats,
// comma splits, relations, groups, positionals, environment fallbacks and hidden options.
#include <gtest/gtest.h>

#include "cli/engine.hpp"
#include "cli/option_groups.hpp"

namespace tandrel::cli {
namespace {

// Relations name options by id, with underscores, while messages show the typed form: the id
// pixel_height appears as --pixel-height. An id that matches no option still compiles, and
// check_tree reports it at run time, so an option renamed in these tables has to be renamed here
// too. kQuoteOnlyConflicts is attached to quote_only alone, yet the pair is refused whichever of
// the two is typed first.
constexpr std::string_view kQuoteOnlyConflicts[] = {"wait"};
// Width and height each require the other, so one alone is refused: `--pixel-width 5` fails with
// --pixel-height listed as missing.
constexpr std::string_view kPixelWidthRequires[] = {"pixel_height"};
constexpr std::string_view kPixelHeightRequires[] = {"pixel_width"};
constexpr std::string_view kModes[] = {"flare", "sunburst"};
// The positional `name` uses this list twice, as its required_unless and as its conflicts.
// Together they demand exactly one of the two: neither gives a missing <NAME>, both give a
// conflict.
constexpr std::string_view kLegacy[] = {"legacy"};
constexpr std::string_view kLightingMembers[] = {"preset", "description"};
// With the last field true the group needs exactly one member. `light` alone fails with both
// members joined by a bar, and giving preset and description together fails as a conflict.
constexpr ArgGroup kGroups[] = {{"lighting", kLightingMembers, true}};

// kSessionArgs brings in the shared options, among them the api_url and session_file that the
// tests read. The rest covers one engine feature per option or pair: pitch_rate takes a detached
// -12 because of allow_hyphen, while speech_rate, without it, takes a negative number only after
// an equals sign. Defaults are written as text and go through the option's own parser, so "10m" is
// read back as 600 seconds.
constexpr auto kGenOptions = join(
    kSessionArgs,
    options(opt::flag("quote_only").conflicts(kQuoteOnlyConflicts), opt::flag("wait"), opt::text("model").required(),
            opt::duration("timeout").default_value("10m"), opt::i32("pitch_rate").allow_hyphen(),
            opt::i32("speech_rate"), opt::u16("page").range(1, 65535).default_value("1"), opt::choice("mode", kModes),
            opt::text("colors").repeatable().comma_split(),
            opt::path("reference_files").long_name("reference-file").value_name("REFERENCE_FILES").repeatable(),
            opt::u32("pixel_width").range(1, 1024).requires_args(kPixelWidthRequires),
            opt::u32("pixel_height").range(1, 1024).requires_args(kPixelHeightRequires),
            opt::text("phone").env("TANDREL_TEST_PHONE"), opt::text("browser_path").hidden(),
            opt::boolean("enable_pbr"), opt::f64("start").default_value("0")));
constexpr CommandSpec kGen = CommandSpec::leaf("gen", kGenOptions).with_about("Generate");

// The order of these options matters little, but the relation does: `name` would be demanded even
// beside --legacy without required_unless.
constexpr auto kUseOptions =
    options(opt::text("name").positional().required().required_unless(kLegacy).conflicts(kLegacy), opt::flag("legacy"));
constexpr CommandSpec kUse = CommandSpec::leaf("use", kUseOptions);

constexpr auto kLightOptions = options(opt::text("preset"), opt::text("description"));
constexpr CommandSpec kLight = CommandSpec::leaf("light", kLightOptions).with_groups(kGroups);

// Help and the missing-subcommand error list the commands in this order, gen, use, light, so
// moving an entry changes the texts expected in HelpAndVersion.
constexpr const CommandSpec* kGroupSubs[] = {&kGen, &kUse, &kLight};
constexpr CommandSpec kGroup = CommandSpec::group("grp", kGroupSubs).with_about("A group");
constexpr const CommandSpec* kRootSubs[] = {&kGroup};
// Being global, profile may be typed before or after the subcommand words, and its value is read
// from the root matches in either case.
constexpr auto kRootOptions = options(opt::text("profile").global());
constexpr CommandSpec kRoot = CommandSpec::group("tool", kRootSubs).with_options(kRootOptions).with_version("9.9");

// Answers a single variable name and gives null for others, which the engine takes as unset. Both
// results outlive the call, since the string is a literal. The name must not be null, because it
// is turned into a string_view.
const char* fake_env(const char* name) { return std::string_view(name) == "TANDREL_TEST_PHONE" ? "+100" : nullptr; }
// The default for parse(), so a variable set in the real environment of the test run cannot change
// a result.
const char* no_env(const char*) { return nullptr; }

// Takes the words after the program name, by value, so that putting the program path in front
// leaves the caller's table row as it was. That copy is gone when the function returns, so the
// outcome must own whatever text the getters hand out later.
ParseOutcome parse(std::vector<std::string> args, GetEnv env = no_env) {
  args.insert(args.begin(), "/opt/x/bin/tool");
  return parse_command_line(kRoot, args, env);
}

// Steps down exactly two levels, from tool to grp to the command. The parse must have succeeded
// with both words present, and the result refers into p, so p has to stay alive while it is used.
const Matches& leaf(const ParseOutcome& p) { return *p.matches->subcommand()->subcommand(); }

// The first line of a usage error.
std::string first_line(const ParseOutcome& p) {
  // A command line that parsed yields this marker, so a caller that has not checked the report
  // first gets a readable mismatch instead of reading an empty report.
  if (!p.report) return "<parsed>";
  // Cuts at the first blank line, not the first line break, so indented follow-up lines such as
  // the possible values or the missing arguments belong to the result. Without a blank line find
  // gives npos and substr returns the whole text.
  return p.report->text.substr(0, p.report->text.find("\n\n"));
}

TEST(Engine, DefaultsFlagsAndAttachedValues) {
  auto p = parse({"grp", "gen", "--model=m1", "--wait"});
  // The text after << is evaluated only when the assertion fails, which is when the report exists.
  // Reading p.report on the success path would not be valid.
  ASSERT_TRUE(p.matches) << p.report->text;
  const Matches& m = leaf(p);
  EXPECT_EQ(m.text("model"), "m1");
  EXPECT_TRUE(m.flag("wait"));
  EXPECT_FALSE(m.flag("quote_only"));
  // The default "10m" becomes 10 * 60 = 600 whole seconds with nothing in the second field.
  EXPECT_EQ(m.duration("timeout"), (Duration{600, 0}));
  // A default supplies a value but does not count as given, so commands can tell a typed time-out
  // from the built-in one.
  EXPECT_FALSE(m.given("timeout"));
  // The template argument has to fit the declared kind, here opt::u16, because reading an option
  // as another kind is recorded as a failure.
  EXPECT_EQ(m.number<std::uint16_t>("page"), 1);
  EXPECT_EQ(m.opt_text("api_url"), std::nullopt);
  // An untyped boolean option stays empty rather than false, unlike an untyped flag, which reads
  // as false.
  EXPECT_EQ(m.opt_bool("enable_pbr"), std::nullopt);
  EXPECT_EQ(m.number<double>("start"), 0.0);
  // Getters record a bad read instead of stopping the test, so this check comes last and covers
  // the reads above it.
  EXPECT_FALSE(m.failure());
}

TEST(Engine, UsageErrorTable) {
  // One command line and the exact text expected before the blank line that precedes the usage.
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Neighbouring rows often differ in a single point. `--timeout -5s` reports a missing value
  // because the detached word looks like an option, while `--timeout=-5s` reaches the duration
  // parser and gets its message. `--pixel-width=-1` gets the range message rather than a digit
  // error, so the sign is read before the range is applied. The --quote-only conflict reads the
  // same in both typing orders, with the option that declares it named first.
  const Case cases[] = {
      {{"grp", "gen", "--model", "m", "--timeout", "-5s"},
       "error: a value is required for '--timeout <TIMEOUT>' but none was supplied"},
      {{"grp", "gen", "--model", "m", "--timeout=-5s"},
       "error: invalid value '-5s' for '--timeout <TIMEOUT>': duration must be a positive integer"},
      {{"grp", "gen", "--model", "--wait"}, "error: a value is required for '--model <MODEL>' but none was supplied"},
      {{"grp", "gen", "--model", "m", "--speech-rate", "-1"},
       "error: a value is required for '--speech-rate <SPEECH_RATE>' but none was supplied"},
      {{"grp", "gen", "--model", "m", "--wait=true"},
       "error: unexpected value 'true' for '--wait' found; no more were expected"},
      {{"grp", "gen", "--model", "m", "--wait", "--wait"},
       "error: the argument '--wait' cannot be used multiple times"},
      {{"grp", "gen", "--model", "m", "--model", "n"},
       "error: the argument '--model <MODEL>' cannot be used multiple times"},
      {{"grp", "gen", "--model", "m", "--quote-only", "--wait"},
       "error: the argument '--quote-only' cannot be used with '--wait'"},
      {{"grp", "gen", "--model", "m", "--wait", "--quote-only"},
       "error: the argument '--quote-only' cannot be used with '--wait'"},
      {{"grp", "gen"}, "error: the following required arguments were not provided:\n  --model <MODEL>"},
      {{"grp", "gen", "--model", "m", "--page", "0"},
       "error: invalid value '0' for '--page <PAGE>': 0 is not in 1..=65535"},
      {{"grp", "gen", "--model", "m", "--page", "x1"},
       "error: invalid value 'x1' for '--page <PAGE>': invalid digit found in string"},
      {{"grp", "gen", "--model", "m", "--page="},
       "error: invalid value '' for '--page <PAGE>': cannot parse integer from empty string"},
      {{"grp", "gen", "--model", "m", "--pixel-width", "-1"},
       "error: a value is required for '--pixel-width <PIXEL_WIDTH>' but none was supplied"},
      {{"grp", "gen", "--model", "m", "--pixel-width=-1"},
       "error: invalid value '-1' for '--pixel-width <PIXEL_WIDTH>': -1 is not in 1..=1024"},
      {{"grp", "gen", "--model", "m", "--mode", "Flare"},
       "error: invalid value 'Flare' for '--mode <MODE>'\n  [possible values: flare, sunburst]"},
      {{"grp", "gen", "--model", "m", "--enable-pbr", "yes"},
       "error: invalid value 'yes' for '--enable-pbr <ENABLE_PBR>'\n  [possible values: true, false]"},
      {{"grp", "gen", "--model", "m", "--pixel-width", "5"},
       "error: the following required arguments were not provided:\n  --pixel-height <PIXEL_HEIGHT>"},
      {{"grp", "gen", "--model", "m", "--start", "1.5.2"},
       "error: invalid value '1.5.2' for '--start <START>': invalid float literal"},
      {{"grp", "gen", "--model", "m", "-x"}, "error: unexpected argument '-x' found"},
      {{"grp", "gen", "--model", "m", "extra"}, "error: unexpected argument 'extra' found"},
      {{"grp", "--wait", "gen"}, "error: unexpected argument '--wait' found"},
      {{"grp", "use"}, "error: the following required arguments were not provided:\n  <NAME>"},
      {{"grp", "use", "a", "--legacy"}, "error: the argument '<NAME>' cannot be used with '--legacy'"},
      {{"grp", "use", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"grp", "light"},
       "error: the following required arguments were not provided:\n  <--preset <PRESET>|--description <DESCRIPTION>>"},
      {{"grp", "light", "--preset", "a", "--description", "b"},
       "error: the argument '--preset <PRESET>' cannot be used with '--description <DESCRIPTION>'"},
      {{"--profile", "a", "grp", "use", "x", "--profile=b"},
       "error: the argument '--profile <PROFILE>' cannot be used multiple times"},
      {{"grp", "gen", "--model", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"grp", "nope"}, "error: unrecognized subcommand 'nope'"},
      {{"help", "grp", "nope"}, "error: unrecognized subcommand 'nope'"},
  };
  for (const auto& c : cases) {
    // The rows share the assertions below, so without the trace a failure would not tell which
    // command line caused it.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = parse(c.args);
    // This one stops the whole test, since the lines below read the report. The EXPECT lines let
    // the remaining rows run after a mismatch.
    ASSERT_TRUE(p.report);
    EXPECT_EQ(p.report->exit_code, 2);
    EXPECT_FALSE(p.report->to_stdout);
    EXPECT_EQ(first_line(p), c.first_line);
    // Matches just the start of the usage line, because the rest depends on how far the parser got
    // into the tree.
    EXPECT_NE(p.report->text.find("\n\nUsage: tool "), std::string::npos);
    EXPECT_TRUE(p.report->text.ends_with("\n\nFor more information, try '--help'.\n"));
  }
}

TEST(Engine, HyphenValuesRepeatsSplitsAndPaths) {
  // Mixes detached and attached values on purpose. -12 may stand apart because pitch_rate allows
  // hyphens, and -1 is attached because speech_rate does not. In "\xff.json" the hex escape ends
  // at the dot, so the name starts with a single byte that is not valid UTF-8.
  auto p = parse({"grp", "gen", "--model", "m", "--pitch-rate", "-12", "--colors", "red,green", "--colors=blue",
                  "--reference-file", "b.png", "--reference-file=a.png", "--speech-rate=-1", "--enable-pbr", "false",
                  "--session-file", "\xff.json"});
  ASSERT_TRUE(p.matches) << p.report->text;
  const Matches& m = leaf(p);
  EXPECT_EQ(m.number<std::int32_t>("pitch_rate"), -12);
  EXPECT_EQ(m.number<std::int32_t>("speech_rate"), -1);
  // `red,green` is split into two entries and the later `--colors=blue` is appended: 2 + 1 = 3
  // values in typing order.
  EXPECT_EQ(m.texts("colors"), (std::vector<std::string>{"red", "green", "blue"}));
  // Typing order is kept, with b.png before a.png, so sorting the list would break this.
  EXPECT_EQ(m.paths("reference_files"), (std::vector<std::filesystem::path>{"b.png", "a.png"}));
  // An empty optional does not equal false, so this also proves that the value was recorded.
  EXPECT_EQ(m.opt_bool("enable_pbr"), false);
  // Path options keep the raw bytes. The same byte in the text option --model is a usage error in
  // the table above.
  EXPECT_EQ(m.opt_path("session_file"), std::filesystem::path("\xff.json"));
}

TEST(Engine, GlobalOptionAtAnyLevelAndPositionals) {
  for (auto args : std::vector<std::vector<std::string>>{{"--profile", "dev", "grp", "use", "x"},
                                                         {"grp", "--profile", "dev", "use", "x"},
                                                         {"grp", "use", "x", "--profile=dev"}}) {
    auto p = parse(args);
    ASSERT_TRUE(p.matches) << p.report->text;
    // Read from the root matches, not from the leaf, although the last row types the option after
    // the leaf's own argument.
    EXPECT_EQ(p.matches->opt_text("profile"), "dev");
    EXPECT_EQ(leaf(p).opt_text("name"), "x");
  }
  auto legacy = parse({"grp", "use", "--legacy"});
  ASSERT_TRUE(legacy.matches);
  // With --legacy the missing positional is accepted and reads as empty, not as an empty string.
  EXPECT_EQ(leaf(legacy).opt_text("name"), std::nullopt);
  EXPECT_TRUE(leaf(legacy).flag("legacy"));
  // After `--` words are no longer taken as options, so a name may start with a hyphen.
  auto dashed = parse({"grp", "use", "--", "-odd"});
  ASSERT_TRUE(dashed.matches);
  EXPECT_EQ(leaf(dashed).opt_text("name"), "-odd");
}

TEST(Engine, EnvironmentFallbackAndOptionWins) {
  auto from_env = parse({"grp", "gen", "--model", "m"}, fake_env);
  ASSERT_TRUE(from_env.matches);
  EXPECT_EQ(leaf(from_env).opt_text("phone"), "+100");
  // A value from the environment is readable but not given, the same as a default.
  EXPECT_FALSE(leaf(from_env).given("phone"));
  auto typed = parse({"grp", "gen", "--model", "m", "--phone", "+200"}, fake_env);
  // The environment still holds +100 here, so this shows that the typed value takes precedence.
  EXPECT_EQ(leaf(typed).opt_text("phone"), "+200");
}

TEST(Engine, HelpAndVersion) {
  auto version = parse({"-V"});
  ASSERT_TRUE(version.report);
  // The text comes from the root spec's name and with_version, not from the program path that
  // parse() puts in front.
  EXPECT_EQ(version.report->text, "tool 9.9\n");
  EXPECT_TRUE(version.report->to_stdout);
  EXPECT_EQ(version.report->exit_code, 0);

  auto help = parse({"help", "grp", "gen"});
  ASSERT_TRUE(help.report);
  EXPECT_TRUE(help.report->to_stdout);
  EXPECT_EQ(help.report->exit_code, 0);
  const std::string& h = help.report->text;
  // rfind with start position 0 can match only at index 0, which makes this a starts-with test.
  // The required --model is spelled out in the usage line, while the optional ones are folded into
  // [OPTIONS].
  EXPECT_EQ(h.rfind("Generate\n\nUsage: tool grp gen [OPTIONS] --model <MODEL>\n", 0), 0u) << h;
  EXPECT_NE(h.find("--timeout <TIMEOUT>"), std::string::npos);
  EXPECT_NE(h.find("[default: 10m]"), std::string::npos);
  EXPECT_NE(h.find("[possible values: flare, sunburst]"), std::string::npos);
  EXPECT_NE(h.find("[env: TANDREL_TEST_PHONE]"), std::string::npos);
  EXPECT_NE(h.find("--reference-file <REFERENCE_FILES>"), std::string::npos);
  // The hidden browser_path must leave no trace in the help, though it is still part of the option
  // table.
  EXPECT_EQ(h.find("browser"), std::string::npos);
  // The root's global option is listed in the help of a command two levels down.
  EXPECT_NE(h.find("--profile <PROFILE>"), std::string::npos);
  // Both ways of asking must give identical text. --model is missing here, and help is still
  // printed.
  EXPECT_EQ(parse({"grp", "gen", "--help"}).report->text, h);
  // Help wins over missing required options, and the env value is never shown.
  auto with_env = parse({"grp", "gen", "-h"}, fake_env);
  EXPECT_EQ(with_env.report->text.find("+100"), std::string::npos);

  // A group without a subcommand prints its help, but as an error: not on standard output, and
  // with status 2.
  auto bare = parse({"grp"});
  ASSERT_TRUE(bare.report);
  EXPECT_FALSE(bare.report->to_stdout);
  EXPECT_EQ(bare.report->exit_code, 2);
  EXPECT_EQ(bare.report->text.rfind("A group\n\nUsage: tool grp [OPTIONS] <COMMAND>\n\nCommands:\n  gen", 0), 0u);
  // One option is enough to change the answer: instead of the help there is an error that lists
  // the subcommands. `help` is among them although kGroupSubs does not contain it.
  auto group_with_profile = parse({"grp", "--profile", "x"});
  EXPECT_EQ(first_line(group_with_profile),
            "error: 'tool grp' requires a subcommand but one was not provided\n  [subcommands: gen, use, light, help]");
}

TEST(Engine, ReaderFailuresAreRecorded) {
  auto p = parse({"grp", "gen", "--model", "m"});
  const Matches& m = leaf(p);
  // An unknown id returns an empty value, just like an absent option. What tells them apart is the
  // failure recorded in the Matches, even though it is read through a const reference.
  EXPECT_EQ(m.opt_text("no_such_member"), std::nullopt);
  ASSERT_TRUE(m.failure());
  EXPECT_EQ(m.failure()->full(), "unknown argument id 'no_such_member' in gen");

  // A getter of the wrong kind is a reader bug, even for an optional option that is absent.
  auto q = parse({"grp", "gen", "--model", "m"});
  // phone is declared as text and read as a path. leaf(q) refers to the same object at each call,
  // so the failure is visible to the next lines.
  EXPECT_EQ(leaf(q).opt_path("phone"), std::nullopt);
  ASSERT_TRUE(leaf(q).failure());
  EXPECT_EQ(leaf(q).failure()->full(), "argument 'phone' of gen is read as another kind than declared");
}

constexpr std::string_view kUnknownIds[] = {"nope"};
// Each entry breaks a rule of its own or helps to: a conflict with an id that does not exist, a
// default without a unit, a range up to 300 where an 8-bit value ends at 255, a second option with
// the id `a`, and the name of the built-in help option. The table still compiles, so nothing but
// check_tree reports these.
constexpr auto kBadOptions = options(opt::flag("a").conflicts(kUnknownIds), opt::duration("t").default_value("5"),
                                     opt::u8("n").range(0, 300), opt::text("a"), opt::text("help"));
constexpr CommandSpec kBadLeaf = CommandSpec::leaf("bad", kBadOptions);
// Listing the same leaf twice is what produces the duplicate subcommand.
constexpr const CommandSpec* kBadSubs[] = {&kBadLeaf, &kBadLeaf};
// kRoot is also a group and passes with its global profile, whereas this flag is not global and is
// reported.
constexpr auto kStrayOptions = options(opt::flag("json"));
constexpr CommandSpec kBadGroup = CommandSpec::group("g", kBadSubs).with_options(kStrayOptions);

TEST(Engine, TreeCheckFindsInconsistentData) {
  // The tree used by the other tests has to be consistent itself, or their results would say
  // little about the engine.
  EXPECT_TRUE(check_tree(kRoot).empty());
  auto problems = check_tree(kBadGroup);
  // Looks for a fragment in the collected problems, so neither their order nor additional ones
  // affect the result.
  auto has = [&](std::string_view needle) {
    for (const auto& p : problems) {
      if (p.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("g: group command declares --json"));
  EXPECT_TRUE(has("duplicate subcommand bad"));
  EXPECT_TRUE(has("--a relates to unknown id nope"));
  EXPECT_TRUE(has("--t default '5' does not parse: duration must end in ms, s, or m"));
  EXPECT_TRUE(has("--n has a range outside its type"));
  EXPECT_TRUE(has("duplicate id a"));
  EXPECT_TRUE(has("reserved option --help"));
}

}  // namespace
}  // namespace tandrel::cli
