// `image generate`, `image turnaround`, `image upload` and the image task queries: required
// options, pairwise and one-to-many conflicts, a pair that requires each other, comma-split lists
// that keep their order, defaults and the nested groups.
#include <gtest/gtest.h>

#include "cli_table.hpp"

namespace tandrel::cli::image {
namespace {

using testing::alternative;
using testing::Row;

// The caller names only the subcommand type; the return type is deduced, so one helper serves each
// command whose options sit in a member called args. The result is a reference, so use it only
// while the Cli given to the check is alive. Tasks and Task hold a nested command instead, and
// their rows call alternative directly.
template <class Alt>
const auto& args_of(const Cli& c) {
  return alternative<Alt, Image>(c).args;
}

// Starts from a line that already has both required options and appends the extra words, so a row
// built with it fails or passes because of those words alone. For example, gen({"--attach"}) gives
// seven words, the last being --attach. Rows about a missing --model or --prompt cannot use it and
// spell out their words.
std::vector<std::string> gen(std::vector<std::string> more = {}) {
  std::vector<std::string> a{"image", "generate", "--model", "gpt-image-2", "--prompt", "a red fox"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Each row holds the words to parse, the expected error text and, for a line that parses, a check
// on the resulting Cli. An empty error text goes with a check; an error row leaves the check out.
// To add a case, put one row under the comment whose rule it exercises, with a neighbour on the
// other side of the limit where there is one.
TEST(CliImageGeneration, Table) {
  const Row rows[] = {
      // Minimal line: the flattened generation options with their defaults, everything else absent.
      {gen(), "",
       [](const Cli& c) {
         // Two levels are read here: options that belong to the generation group are reached
         // through a.generation, while mode, sizes, colours and references sit directly in the
         // record.
         const ImageGenerateArgs& a = args_of<Generate>(c);
         EXPECT_FALSE(a.attach);
         EXPECT_EQ(a.generation.model, "gpt-image-2");
         EXPECT_EQ(a.generation.prompt, "a red fox");
         // Duration holds seconds first, so this is two seconds. The extra parentheses are needed
         // because the preprocessor does not treat braces as grouping: without them the comma in
         // {2, 0} would split the macro's arguments.
         EXPECT_EQ(a.generation.task_output.poll_interval, (Duration{2, 0}));
         EXPECT_EQ(a.generation.task_output.timeout, (Duration{600, 0}));
         EXPECT_FALSE(a.generation.quote_only);
         EXPECT_FALSE(a.generation.canvas.no_attach);
         // An option that was not typed stays nullopt and not zero. That matters for the sizes,
         // since --width 0 is accepted further down and must remain distinct from an absent width.
         EXPECT_EQ(a.mode, std::nullopt);
         EXPECT_EQ(a.pixel_width, std::nullopt);
         EXPECT_EQ(a.width, std::nullopt);
         EXPECT_TRUE(a.colors.empty());
         EXPECT_TRUE(a.reference_files.empty());
         EXPECT_TRUE(a.post_process.empty());
       }},
      {{"image", "generate", "--prompt", "p"},
       "error: the following required arguments were not provided:\n  --model <MODEL>"},
      {{"image", "generate", "--model", "m"},
       "error: the following required arguments were not provided:\n  --prompt <PROMPT>"},

      // Colours and post-processing steps split at commas; all pieces in the order typed. The
      // parser does not judge colour syntax.
      {gen({"--colors", "#fff,#000", "--post-process", "a,b", "--colors=#123", "--post-process", "c", "--colors",
            "red"}),
       "",
       [](const Cli& c) {
         const ImageGenerateArgs& a = args_of<Generate>(c);
         // Pieces are appended across occurrences: "#fff,#000" gives two entries, the attached
         // "#123" a third and the last --colors "red" a fourth. The --post-process words typed in
         // between go to their own list and do not disturb this order.
         EXPECT_EQ(a.colors, (std::vector<std::string>{"#fff", "#000", "#123", "red"}));
         EXPECT_EQ(a.post_process, (std::vector<std::string>{"a", "b", "c"}));
       }},
      // References keep one list per option, each in the order typed, without comma splitting.
      {gen({"--reference-file", "a,1.png", "--reference-resource", "r1", "--reference-file=b.png",
            "--reference-resource", "r2"}),
       "",
       [](const Cli& c) {
         const ImageGenerateArgs& a = args_of<Generate>(c);
         // A comma is legal in a file name, so "a,1.png" has to stay one path; splitting it as
         // colours are split would yield three entries here instead of two.
         EXPECT_EQ(a.reference_files, (std::vector<std::filesystem::path>{"a,1.png", "b.png"}));
         EXPECT_EQ(a.reference_resources, (std::vector<std::string>{"r1", "r2"}));
       }},

      // A palette, explicit colours and a style item exclude one another pairwise.
      {gen({"--palette-id", "p1", "--colors", "#fff"}),
       "error: the argument '--palette-id <PALETTE_ID>' cannot be used with '--colors <COLORS>'"},
      {gen({"--style-item-id", "s1", "--palette-id", "p1"}),
       "error: the argument '--palette-id <PALETTE_ID>' cannot be used with '--style-item-id <STYLE_ITEM_ID>'"},
      {gen({"--colors", "#fff", "--style-item-id", "s1"}),
       "error: the argument '--colors <COLORS>' cannot be used with '--style-item-id <STYLE_ITEM_ID>'"},
      {gen({"--palette-id", "p1"}), "", [](const Cli& c) { EXPECT_EQ(args_of<Generate>(c).palette_id, "p1"); }},

      // --attach is the old spelling of the default and excludes --no-attach.
      {gen({"--attach", "--no-attach"}), "error: the argument '--attach' cannot be used with '--no-attach'"},
      {gen({"--attach"}), "",
       [](const Cli& c) {
         // The two flags are stored separately. Typing --attach sets only its own field and leaves
         // no_attach at false, the same value it has when neither is typed.
         EXPECT_TRUE(args_of<Generate>(c).attach);
         EXPECT_FALSE(args_of<Generate>(c).generation.canvas.no_attach);
       }},

      // Pixel-art sizes come in pairs, each from 1 to 1024.
      {gen({"--pixel-width", "1024", "--pixel-height", "1"}), "",
       [](const Cli& c) {
         // One row covers both accepted ends, 1024 and 1. The refused neighbours, 0 and 1025, have
         // rows of their own below, each with a valid partner so that the range error is the one
         // reported.
         EXPECT_EQ(args_of<Generate>(c).pixel_width, 1024u);
         EXPECT_EQ(args_of<Generate>(c).pixel_height, 1u);
       }},
      {gen({"--pixel-width", "64"}),
       "error: the following required arguments were not provided:\n  --pixel-height <PIXEL_HEIGHT>"},
      {gen({"--pixel-height", "64"}),
       "error: the following required arguments were not provided:\n  --pixel-width <PIXEL_WIDTH>"},
      {gen({"--pixel-width", "0", "--pixel-height", "1"}),
       "error: invalid value '0' for '--pixel-width <PIXEL_WIDTH>': 0 is not in 1..=1024"},
      {gen({"--pixel-width", "1", "--pixel-height", "1025"}),
       "error: invalid value '1025' for '--pixel-height <PIXEL_HEIGHT>': 1025 is not in 1..=1024"},

      // --mode has possible values but no default: the command applies "flare" itself.
      {gen({"--mode", "sunburst"}), "", [](const Cli& c) { EXPECT_EQ(args_of<Generate>(c).mode, "sunburst"); }},
      {gen({"--mode", "Flare"}),
       "error: invalid value 'Flare' for '--mode <MODE>'\n  [possible values: flare, sunburst]"},

      // Plain sizes take any 32-bit value.
      {gen({"--width", "0", "--height", "4294967295"}), "",
       [](const Cli& c) {
         // Zero arrives as a stored value, not as nullopt. The height is 2^32 - 1, the largest
         // 32-bit number; the next row types one more and is refused instead of wrapping round to
         // 0.
         EXPECT_EQ(args_of<Generate>(c).width, 0u);
         EXPECT_EQ(args_of<Generate>(c).height, 4294967295u);
       }},
      {gen({"--width", "4294967296"}),
       "error: invalid value '4294967296' for '--width <WIDTH>': 4294967296 is not in 0..=4294967295"},

      // --quote-only refuses each of the four options that wait for or save results.
      {gen({"--quote-only", "--wait"}), "error: the argument '--quote-only' cannot be used with '--wait'"},
      {gen({"--download", "--quote-only"}), "error: the argument '--quote-only' cannot be used with '--download'"},
      {gen({"--quote-only", "--output", "o.png"}),
       "error: the argument '--quote-only' cannot be used with '--output <OUTPUT>'"},
      {gen({"--quote-only", "--overwrite"}), "error: the argument '--quote-only' cannot be used with '--overwrite'"},
      {gen({"--quote-only", "--json"}), "",
       [](const Cli& c) {
         // --json is accepted beside --quote-only, which shows that the exclusion names single
         // options and does not cover the whole task_output group where json is stored.
         EXPECT_TRUE(args_of<Generate>(c).generation.quote_only);
         EXPECT_TRUE(args_of<Generate>(c).generation.task_output.json);
       }},
      // A hyphen-led text is a value only when attached.
      {gen({"--size", "-1x1"}), "error: a value is required for '--size <SIZE>' but none was supplied"},
      {gen({"--size=-1x1", "--timeout=90s"}), "",
       [](const Cli& c) {
         // With the equals sign the text is taken as it stands, hyphen included. The size stays a
         // string, and "-1x1" passing shows that the parser does not check its form.
         EXPECT_EQ(args_of<Generate>(c).size, "-1x1");
         // The unit suffix is read as seconds, so 90s replaces the default of 600. The next row
         // attaches -5s the same way: it gets past the hyphen rule and is refused by the duration
         // check instead.
         EXPECT_EQ(args_of<Generate>(c).generation.task_output.timeout, (Duration{90, 0}));
       }},
      {gen({"--timeout=-5s"}),
       "error: invalid value '-5s' for '--timeout <TIMEOUT>': duration must be a positive integer"},
      {gen({"a-positional"}), "error: unexpected argument 'a-positional' found"},

      // turnaround needs nothing and has no model or pixel options of its own.
      {{"image", "turnaround"},
       "",
       [](const Cli& c) {
         const TurnaroundArgs& a = args_of<Turnaround>(c);
         // Comparing with the constant proves only that the default is taken from it; both sides
         // would change together if the constant were edited. The length check on the next line is
         // what makes such an edit fail here, so update 256 along with the text.
         EXPECT_EQ(a.prompt, kTurnaroundPrompt);
         EXPECT_EQ(a.prompt.size(), 256u);
         EXPECT_EQ(a.resolution, "1K");
         EXPECT_EQ(a.ratio, "1:1");
         EXPECT_TRUE(a.reference_files.empty());
         EXPECT_TRUE(a.reference_resources.empty());
         // The waiting defaults equal those of generate, but task_output sits directly in this
         // record and not inside a generation group.
         EXPECT_EQ(a.task_output.poll_interval, (Duration{2, 0}));
         EXPECT_EQ(a.task_output.timeout, (Duration{600, 0}));
       }},
      {{"image", "turnaround", "--model", "m"}, "error: unexpected argument '--model' found"},
      {{"image", "turnaround", "--pixel-width", "8"}, "error: unexpected argument '--pixel-width' found"},
      {{"image", "turnaround", "--quote-only", "--overwrite"},
       "error: the argument '--quote-only' cannot be used with '--overwrite'"},
      {{"image", "turnaround", "--quote-only", "--json", "--prompt", "spin", "--reference-resource", "r1",
        "--reference-file", "a.png", "--reference-resource", "r2"},
       "",
       [](const Cli& c) {
         // Flags and values are mixed on purpose, with a file typed between the two resources. The
         // resources must still come out as r1, r2, and the typed prompt must replace the long
         // default.
         const TurnaroundArgs& a = args_of<Turnaround>(c);
         EXPECT_TRUE(a.quote_only);
         EXPECT_EQ(a.prompt, "spin");
         EXPECT_EQ(a.reference_resources, (std::vector<std::string>{"r1", "r2"}));
         EXPECT_EQ(a.reference_files, (std::vector<std::filesystem::path>{"a.png"}));
       }},

      // upload has session options but no canvas ones.
      {{"image", "upload"}, "error: the following required arguments were not provided:\n  --file <FILE>"},
      {{"image", "upload", "--file", "a.png", "--no-attach"}, "error: unexpected argument '--no-attach' found"},
      {{"image", "upload", "--file", "a.png", "--session-file", "s.json", "--api-url", "https://x/api/v1"},
       "",
       [](const Cli& c) {
         // The session options nest twice: session_file is in session, and the API address is one
         // level deeper, in session.api.
         const ImageUploadArgs& a = args_of<Upload>(c);
         EXPECT_EQ(a.file, "a.png");
         EXPECT_EQ(a.session.session_file, std::filesystem::path("s.json"));
         EXPECT_EQ(a.session.api.api_url, "https://x/api/v1");
       }},

      // The task listings: paged list and pending, unpaged quota, and task get.
      {{"image", "tasks", "pending", "--page", "2"},
       "",
       [](const Cli& c) {
         // tasks is a group of its own, so its record holds a second variant called command. The
         // type is asserted before std::get because a wrong alternative would make std::get throw;
         // ASSERT_TRUE leaves the lambda first and reports a plain failure.
         const auto& cmd = alternative<Tasks, Image>(c).command;
         ASSERT_TRUE(std::holds_alternative<tasks::Pending>(cmd));
         EXPECT_EQ(std::get<tasks::Pending>(cmd).args.page, 2);
         // Only --page was typed, so this is the default page size. The list row below does the
         // reverse: it types the size and checks that the page defaults to 1.
         EXPECT_EQ(std::get<tasks::Pending>(cmd).args.page_size, 20);
       }},
      {{"image", "tasks", "list", "--page-size", "100", "--status", "running", "--json"},
       "",
       [](const Cli& c) {
         const auto& cmd = alternative<Tasks, Image>(c).command;
         ASSERT_TRUE(std::holds_alternative<tasks::List>(cmd));
         const ImageTasksArgs& a = std::get<tasks::List>(cmd).args;
         EXPECT_EQ(a.page, 1);
         // 100 is the largest page size accepted; a later row types 101 and gets the range error.
         EXPECT_EQ(a.page_size, 100);
         EXPECT_EQ(a.status, "running");
         // The listing keeps json inside json_session, whereas quota, which has no paging, has it
         // directly in its args.
         EXPECT_TRUE(a.json_session.json);
       }},
      {{"image", "tasks", "list", "--page", "0"},
       "error: invalid value '0' for '--page <PAGE>': 0 is not in 1..=65535"},
      {{"image", "tasks", "list", "--page-size", "101"},
       "error: invalid value '101' for '--page-size <PAGE_SIZE>': 101 is not in 1..=100"},
      {{"image", "tasks", "quota", "--page", "2"}, "error: unexpected argument '--page' found"},
      {{"image", "tasks", "quota", "--json"},
       "",
       [](const Cli& c) {
         const auto& cmd = alternative<Tasks, Image>(c).command;
         ASSERT_TRUE(std::holds_alternative<tasks::Quota>(cmd));
         EXPECT_TRUE(std::get<tasks::Quota>(cmd).args.json);
       }},
      {{"image", "task", "get"}, "error: the following required arguments were not provided:\n  --task-id <TASK_ID>"},
      {{"image", "task", "get", "--task-id", "t-1"},
       "",
       [](const Cli& c) {
         // No type check comes first here: std::get would throw if get had produced another
         // alternative, and the test would fail through that exception.
         const auto& cmd = alternative<Task, Image>(c).command;
         EXPECT_EQ(std::get<task::Get>(cmd).args.task_id, "t-1");
       }},
      {{"image", "tasks", "--profile", "dev"},
       "error: 'tandrel-cli image tasks' requires a subcommand but one was not provided\n"
       "  [subcommands: list, pending, quota, help]"},
      {{"image", "nope"}, "error: unrecognized subcommand 'nope'"},
  };
  testing::run_rows(rows);
}

// A bare group is a usage error whose text is the group's help page. This holds only when nothing
// else is typed: in the table, "image tasks --profile dev" adds an option and gets the "requires a
// subcommand" error instead.
TEST(CliImageGeneration, GroupsWithoutSubcommandPrintTheirHelpAsUsageError) {
  // The first element spells out its type so that the type of the whole list can be deduced; the
  // nested braces after it are then converted to the same vector type.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"image"}, {"image", "tasks"}, {"image", "task"}}) {
    CliParse p = testing::parse_words(words);
    // Must be an assertion that stops the test, since the lines below dereference the report.
    ASSERT_TRUE(p.report);
    EXPECT_EQ(p.report->exit_code, 2);
    // Although the text is a help page, it is not meant for standard output, which keeps it out of
    // a pipe that expects results.
    EXPECT_FALSE(p.report->to_stdout);
    EXPECT_EQ(p.report->text, testing::help_of(words));
  }
}

TEST(CliImageGeneration, HelpPages) {
  const std::string image = testing::help_of({"image"});
  // The 29 subcommands in declaration order; only five carry an about line.
  const char* subs[] = {"layer-decompose",
                        "batch",
                        "decompose",
                        "extract-palette",
                        "generate",
                        "turnaround",
                        "upload",
                        "tasks",
                        "task",
                        "remove-background",
                        "strong-cutout",
                        "repaint",
                        "resize",
                        "gif-resize",
                        "nine-slice",
                        "crop",
                        "trim-alpha",
                        "grid-split",
                        "auto-split",
                        "compose-sequence",
                        "reverse-prompt",
                        "relight",
                        "relight-config",
                        "upscale",
                        "outpaint",
                        "animation",
                        "pixel-standardize",
                        "pixel-target-project",
                        "align-portrait",
                        "help"};
  // Each search starts where the previous match ended, so a name listed out of order is not found
  // and the test fails. Keep the array in the order of the declarations.
  std::size_t at = 0;
  int described = 0;
  for (const char* name : subs) {
    // The newline and two spaces tie the match to the start of an entry, so "decompose" cannot
    // match inside "layer-decompose". The end is left open, so "task" would also match "tasks"; it
    // works because tasks comes first and has been passed by then.
    const std::string key = std::string("\n  ") + name;
    auto found = image.find(key, at);
    ASSERT_NE(found, std::string::npos) << name;
    // found points at the newline before the entry, so the line starts one later. With found at
    // 100 and "  crop" as the entry, the next newline is at 107 and the length is 107 - 100 - 1 =
    // 6.
    const std::string line = image.substr(found + 1, image.find('\n', found + 1) - found - 1);
    // The line lacks the key's leading newline, so the index just past the name is key.size() - 1.
    // Anything but spaces from there on counts as a description.
    if (line.find_first_not_of(' ', key.size() - 1) != std::string::npos) ++described;
    // Stops right after the name and leaves the line's closing newline unread; the next key begins
    // with that newline and could not match an adjacent entry without it.
    at = found + key.size();
  }
  EXPECT_EQ(described, 6);  // the five about lines and the one of `help`

  const std::string generate = testing::help_of({"image", "generate"});
  // Full equality also proves that nothing follows the value name, so this option has no
  // description. The value name is plural while the option is singular.
  EXPECT_EQ(testing::squeezed(testing::option_line(generate, "--reference-file")),
            "--reference-file <REFERENCE_FILES>");
  // The default appears only in the description, with no [default: ...] part, in line with the
  // mode staying nullopt when it is not typed.
  EXPECT_EQ(testing::squeezed(testing::option_line(generate, "--mode")),
            "--mode <MODE> GPT Image 2.5 execution mode (default flare) [possible values: flare, sunburst]");
  EXPECT_TRUE(generate.starts_with("Usage: ")) << "image generate has no about line";

  const std::string turnaround = testing::help_of({"image", "turnaround"});
  // The search needs the whole prompt in one piece, so the help page must print this default
  // without wrapping or shortening it.
  EXPECT_NE(turnaround.find("[default: " + std::string(kTurnaroundPrompt) + "]"), std::string::npos) << turnaround;
  // Asking through the help subcommand must give exactly the same page as the help fetched above.
  EXPECT_EQ(testing::parse_words({"help", "image", "generate"}).report->text, generate);
}

}  // namespace
}  // namespace tandrel::cli::image
