// `image layer-decompose`, `image batch`, the `image decompose` family and `image extract-palette`:
// observation defaults, limits at both edges, possible values, quote-only conflicts, a required
// repeatable option that never splits, and commands without canvas or session options.
#include <gtest/gtest.h>

#include "cli_table.hpp"

namespace tandrel::cli::image {
namespace {

using testing::alternative;
using testing::Row;

// Reaches the arguments of a command that sits directly under `image`. The return type is a
// reference, so nothing is copied and the result lives as long as c.
template <class Alt>
const auto& args_of(const Cli& c) {
  return alternative<Alt, Image>(c).args;
}

// Goes one level deeper than args_of, through the Decompose command to the variant that holds its
// subcommand. If another subcommand was parsed, the EXPECT records the failure and an empty set of
// arguments is returned, where std::get would throw. That fallback is static because the caller
// keeps a reference to it, and const so that both branches have the same type and no temporary
// copy is made.
template <class Alt>
const auto& decompose_args(const Cli& c) {
  static const Alt empty{};
  const auto& cmd = alternative<Decompose, Image>(c).command;
  EXPECT_TRUE(std::holds_alternative<Alt>(cmd));
  return std::holds_alternative<Alt>(cmd) ? std::get<Alt>(cmd).args : empty.args;
}

// Puts the two command words in front of the given ones, so dec({"list"}) stands for `image
// decompose list`.
std::vector<std::string> dec(std::vector<std::string> words) {
  words.insert(words.begin(), {"image", "decompose"});
  return words;
}

TEST(CliImageDecompose, Table) {
  // An empty error text marks a line that must parse, and its check then reads the fields. Options
  // that a command does not take are covered as well: --no-attach is refused by most of the
  // decompose commands here and accepted by run and retry, which carry canvas options.
  const Row rows[] = {
      // layer-decompose
      {{"image", "layer-decompose"},
       "error: the following required arguments were not provided:\n  --resource-id <RESOURCE_ID>"},
      {{"image", "layer-decompose", "--resource-id", "r1"},
       "",
       [](const Cli& c) {
         const LayerArgs& a = args_of<LayerDecompose>(c);
         EXPECT_EQ(a.resource_id, "r1");
         // The observation settings are filled in although --wait was not typed, so their presence
         // does not mean that the command waits.
         EXPECT_EQ(a.observe.poll_interval, (Duration{2, 0}));
         EXPECT_EQ(a.observe.timeout, (Duration{600, 0}));
         // Empty when not typed; the command gets no default directory from the parser.
         EXPECT_EQ(a.output_dir, std::nullopt);
       }},
      {{"image", "layer-decompose", "--resource-id", "r1", "--quote-only", "--wait"},
       "error: the argument '--quote-only' cannot be used with '--wait'"},
      {{"image", "layer-decompose", "--resource-id", "r1", "--output-dir", "layers", "--quote-only"},
       "error: the argument '--quote-only' cannot be used with '--output-dir <OUTPUT_DIR>'"},
      {{"image", "layer-decompose", "--resource-id", "r1", "--quote-only", "--json", "--idempotency-key", "k1",
        "--no-attach"},
       "",
       [](const Cli& c) {
         // --quote-only conflicts with waiting and with the output directory, but goes together
         // with the output format, the idempotency key and the canvas options shown here.
         const LayerArgs& a = args_of<LayerDecompose>(c);
         EXPECT_TRUE(a.quote_only);
         EXPECT_TRUE(a.json);
         EXPECT_EQ(a.idempotency_key, "k1");
         EXPECT_TRUE(a.canvas.no_attach);
       }},

      // batch
      {{"image", "batch", "--output-dir", "out"},
       "error: the following required arguments were not provided:\n  --plan <PLAN>"},
      {{"image", "batch", "--plan", "plan.json"},
       "error: the following required arguments were not provided:\n  --output-dir <OUTPUT_DIR>"},
      {{"image", "batch", "--plan", "plan.json", "--output-dir", "out", "--project-id", "p"},
       "",
       [](const Cli& c) {
         const BatchArgs& a = args_of<Batch>(c);
         EXPECT_EQ(a.plan, "plan.json");
         EXPECT_EQ(a.output_dir, "out");
         // A plain flag, so leaving it out means that a batch is not told to go on after an error.
         EXPECT_FALSE(a.continue_on_error);
         EXPECT_EQ(a.canvas.project_id, "p");
       }},

      // decompose config / list / runs: limits 1..=50, default 50; no canvas options.
      {dec({"config", "--json"}),
       "",
       [](const Cli& c) { EXPECT_TRUE(decompose_args<decompose::Config>(c).json); }},
      {dec({"list"}),
       "",
       [](const Cli& c) {
         const ListArgs& a = decompose_args<decompose::List>(c);
         // The default equals the upper limit of 1..=50, so --limit can only make a page smaller.
         EXPECT_EQ(a.page.limit, 50u);
         // Left empty rather than filled in, so the command itself can see that no project was
         // named.
         EXPECT_EQ(a.project_id, std::nullopt);
         EXPECT_EQ(a.page.cursor, std::nullopt);
       }},
      {dec({"list", "--limit", "1", "--project-id", "p", "--cursor", "c2"}),
       "",
       [](const Cli& c) {
         // The lowest accepted limit. The rows after this one step over both edges, with 0 and 51.
         EXPECT_EQ(decompose_args<decompose::List>(c).page.limit, 1u);
         EXPECT_EQ(decompose_args<decompose::List>(c).project_id, "p");
       }},
      {dec({"list", "--limit", "0"}), "error: invalid value '0' for '--limit <LIMIT>': 0 is not in 1..=50"},
      {dec({"list", "--limit", "51"}), "error: invalid value '51' for '--limit <LIMIT>': 51 is not in 1..=50"},
      {dec({"list", "--no-attach"}), "error: unexpected argument '--no-attach' found"},
      {dec({"config", "--no-attach"}), "error: unexpected argument '--no-attach' found"},
      {dec({"runs", "--analysis-id", "a1", "--limit", "50"}),
       "",
       [](const Cli& c) {
         // The same value as the default of list, here typed, to show that the upper edge is
         // included.
         EXPECT_EQ(decompose_args<decompose::Runs>(c).page.limit, 50u);
         EXPECT_EQ(decompose_args<decompose::Runs>(c).analysis_id, "a1");
       }},
      {dec({"runs", "--analysis-id", "a1", "--limit", "51"}),
       "error: invalid value '51' for '--limit <LIMIT>': 51 is not in 1..=50"},
      {dec({"runs", "--analysis-id", "a1", "--no-attach"}), "error: unexpected argument '--no-attach' found"},

      // analyze: kind is required and exact; observation defaults to a 20-minute time-out.
      {dec({"analyze", "--resource-id", "r1"}),
       "error: the following required arguments were not provided:\n  --kind <KIND>"},
      {dec({"analyze", "--resource-id", "r1", "--kind", "person"}),
       "error: invalid value 'person' for '--kind <KIND>'\n  [possible values: humanoid, object, scene]"},
      {dec({"analyze", "--resource-id", "r1", "--kind", "scene", "--output", "a.json", "--parent-id", "x"}),
       "",
       [](const Cli& c) {
         const AnalyzeArgs& a = decompose_args<decompose::Analyze>(c);
         // The kind is kept as the text that was typed, after it has been compared with the fixed
         // choices. `person` is refused and not mapped to humanoid.
         EXPECT_EQ(a.kind, "scene");
         EXPECT_EQ(a.output, std::filesystem::path("a.json"));
         EXPECT_EQ(a.parent_id, "x");
         EXPECT_FALSE(a.observe.wait);
         // 20 * 60 = 1200 seconds, twice the 600 of layer-decompose, so the two commands cannot
         // share one default.
         EXPECT_EQ(a.observe.timeout, (Duration{1200, 0}));
       }},
      {dec({"analyze", "--resource-id", "r1", "--kind", "humanoid", "--no-attach"}),
       "error: unexpected argument '--no-attach' found"},

      // get / save-plan / get-run
      {dec({"get", "--analysis-id", "a1", "--wait", "--timeout", "1m"}),
       "",
       [](const Cli& c) {
         const GetArgs& a = decompose_args<decompose::Get>(c);
         EXPECT_TRUE(a.observe.wait);
         // A typed `1m` replaces the default, giving 1 * 60 = 60 seconds.
         EXPECT_EQ(a.observe.timeout, (Duration{60, 0}));
         // Changing the time-out leaves the polling interval at its own default.
         EXPECT_EQ(a.observe.poll_interval, (Duration{2, 0}));
       }},
      {dec({"get", "--analysis-id", "a1", "--no-attach"}), "error: unexpected argument '--no-attach' found"},
      {dec({"save-plan", "--analysis-id", "a1"}),
       "error: the following required arguments were not provided:\n  --plan <PLAN>"},
      {dec({"save-plan", "--analysis-id", "a1", "--plan", "p.json", "--output", "next.json"}),
       "",
       [](const Cli& c) {
         const DecomposePlanArgs& a = decompose_args<decompose::SavePlan>(c);
         // The plan is required, while the output below is optional, which is why that one is
         // compared with a path that has to be set.
         EXPECT_EQ(a.plan, "p.json");
         EXPECT_EQ(a.output, std::filesystem::path("next.json"));
       }},
      {dec({"save-plan", "--analysis-id", "a1", "--plan", "p.json", "--no-attach"}),
       "error: unexpected argument '--no-attach' found"},
      {dec({"get-run", "--analysis-id", "a1"}),
       "error: the following required arguments were not provided:\n  --run-id <RUN_ID>"},
      {dec({"get-run", "--analysis-id", "a1", "--run-id", "u1", "--no-attach"}),
       "error: unexpected argument '--no-attach' found"},

      // run: mode defaults, exact possible values, and quote-only against three options.
      {dec({"run", "--analysis-id", "a1", "--plan", "p.json"}),
       "",
       [](const Cli& c) {
         const RunArgs& a = decompose_args<decompose::Run>(c);
         // Omitted modes come back as ordinary values, so the command needs no case for an empty
         // mode.
         EXPECT_EQ(a.view_mode, "single");
         EXPECT_EQ(a.style_mode, "original");
         // The analysis id sits in the nested plan arguments, not in the run arguments themselves.
         EXPECT_EQ(a.plan.analysis_id, "a1");
         EXPECT_EQ(a.observe.timeout, (Duration{1200, 0}));
       }},
      {dec({"run", "--analysis-id", "a1", "--plan", "p.json", "--view-mode", "three_view", "--style-mode", "clay",
            "--no-attach", "--quote-only", "--json"}),
       "",
       [](const Cli& c) {
         const RunArgs& a = decompose_args<decompose::Run>(c);
         // The value is spelled with an underscore, unlike the option names. `three-view` is
         // refused in a row below, so the two spellings are not interchangeable.
         EXPECT_EQ(a.view_mode, "three_view");
         EXPECT_EQ(a.style_mode, "clay");
         EXPECT_TRUE(a.canvas.no_attach);
         EXPECT_TRUE(a.quote_only);
         // The json flag is reached through two nested structures here, while layer-decompose
         // holds it directly. Moving shared options between these structures changes such paths.
         EXPECT_TRUE(a.plan.common.json);
       }},
      {dec({"run", "--analysis-id", "a1", "--plan", "p.json", "--view-mode", "three-view"}),
       "error: invalid value 'three-view' for '--view-mode <VIEW_MODE>'\n  [possible values: single, three_view]"},
      {dec({"run", "--analysis-id", "a1", "--plan", "p.json", "--quote-only", "--wait"}),
       "error: the argument '--quote-only' cannot be used with '--wait'"},
      {dec({"run", "--analysis-id", "a1", "--plan", "p.json", "--quote-only", "--output-dir", "d"}),
       "error: the argument '--quote-only' cannot be used with '--output-dir <OUTPUT_DIR>'"},
      {dec({"run", "--analysis-id", "a1", "--plan", "p.json", "--output", "n.json", "--quote-only"}),
       "error: the argument '--quote-only' cannot be used with '--output <OUTPUT>'"},

      // retry: --part-id is required, repeatable in order, and never split at commas.
      {dec({"retry", "--analysis-id", "a1", "--run-id", "u1"}),
       "error: the following required arguments were not provided:\n  --part-id <PART_IDS>"},
      {dec({"retry", "--analysis-id", "a1", "--part-id", "p1"}),
       "error: the following required arguments were not provided:\n  --run-id <RUN_ID>"},
      {dec({"retry", "--analysis-id", "a1", "--run-id", "u1", "--part-id", "p1", "--part-id=p2", "--no-attach"}),
       "",
       [](const Cli& c) {
         const RetryArgs& a = decompose_args<decompose::Retry>(c);
         // Detached and attached forms add to the same list, in the order typed.
         EXPECT_EQ(a.part_ids, (std::vector<std::string>{"p1", "p2"}));
         EXPECT_TRUE(a.canvas.no_attach);
         // The run id and the observation settings are nested under run, while the part ids and
         // canvas options belong to retry itself.
         EXPECT_EQ(a.run.run_id, "u1");
         EXPECT_EQ(a.run.observe.timeout, (Duration{1200, 0}));
       }},
      {dec({"retry", "--analysis-id", "a1", "--run-id", "u1", "--part-id", "p1,p2"}),
       "",
       [](const Cli& c) {
         // One entry, not two: the comma stays part of the id. A caller with two parts has to
         // repeat the option, as the row above does.
         EXPECT_EQ(decompose_args<decompose::Retry>(c).part_ids, (std::vector<std::string>{"p1,p2"}));
       }},
      {dec({"retry", "--analysis-id", "a1", "--run-id", "u1", "--part-id", "p1", "--quote-only", "--wait"}),
       "error: the argument '--quote-only' cannot be used with '--wait'"},
      {dec({"retry", "--analysis-id", "a1", "--run-id", "u1", "--part-id", "p1", "--quote-only", "--output-dir", "d"}),
       "error: the argument '--quote-only' cannot be used with '--output-dir <OUTPUT_DIR>'"},

      // extract-palette works on a local file only.
      {{"image", "extract-palette"}, "error: the following required arguments were not provided:\n  --file <FILE>"},
      {{"image", "extract-palette", "--file", "a.png"},
       "",
       [](const Cli& c) {
         // The default of 10 is also the upper limit, so --max-colors can only lower the number;
         // 11 is refused below.
         EXPECT_EQ(args_of<ExtractPalette>(c).max_colors, 10);
         EXPECT_EQ(args_of<ExtractPalette>(c).file, "a.png");
       }},
      {{"image", "extract-palette", "--file", "a.png", "--max-colors", "1", "--json"},
       "",
       [](const Cli& c) {
         // The lower edge of 1..=10, with 0 refused in the next row.
         EXPECT_EQ(args_of<ExtractPalette>(c).max_colors, 1);
         EXPECT_TRUE(args_of<ExtractPalette>(c).json);
       }},
      {{"image", "extract-palette", "--file", "a.png", "--max-colors", "0"},
       "error: invalid value '0' for '--max-colors <MAX_COLORS>': 0 is not in 1..=10"},
      {{"image", "extract-palette", "--file", "a.png", "--max-colors", "11"},
       "error: invalid value '11' for '--max-colors <MAX_COLORS>': 11 is not in 1..=10"},
      {{"image", "extract-palette", "--file", "a.png", "--session-file", "s.json"},
       "error: unexpected argument '--session-file' found"},
  };
  testing::run_rows(rows);
}

TEST(CliImageDecompose, GroupHelp) {
  // The group alone is a usage error with status 2, yet its text must be the same help that is
  // shown on request.
  CliParse bare = testing::parse_words({"image", "decompose"});
  ASSERT_TRUE(bare.report);
  EXPECT_EQ(bare.report->exit_code, 2);
  const std::string help = testing::help_of({"image", "decompose"});
  EXPECT_EQ(bare.report->text, help);
  EXPECT_TRUE(help.starts_with("Analyze and execute semantic part decomposition using editable versioned plans\n"));
  // Carries the position of the last match into the next search, so the names have to appear in
  // the listed order and not merely somewhere in the help.
  std::size_t at = 0;
  for (const char* name : {"config", "list", "analyze", "get", "save-plan", "run", "runs", "get-run", "retry"}) {
    // The line breaks on both sides make the name fill its line, so `run` cannot match inside
    // `runs` and `get` cannot match `get-run`. They also mean that no summary may follow a name on
    // the same line.
    at = help.find(std::string("\n  ") + name + "\n", at);
    // Has to stop the test, because npos as the next start position would make the remaining names
    // fail as well.
    ASSERT_NE(at, std::string::npos) << name;
  }
  const std::string retry = testing::help_of({"image", "decompose", "retry"});
  // The plural value name belongs to the list that collects the ids, and the description tells
  // users to repeat the option, in line with the row where a comma does not split.
  EXPECT_EQ(testing::squeezed(testing::option_line(retry, "--part-id")),
            "--part-id <PART_IDS> Explicit failed/blocked part IDs, repeated for multiple parts");
}

}  // namespace
}  // namespace tandrel::cli::image
