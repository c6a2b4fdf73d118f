// The server image tools of `image`: which command has which quote-only conflicts, own versus
// flattened canvas options, possible values with defaults, the long-side parser and the
// exactly-one lighting group of relight.
#include <gtest/gtest.h>

#include "cli_table.hpp"

namespace tandrel::cli::image {
namespace {

using testing::alternative;
using testing::Row;

// Picks the args record of the command type given as Alt, so `args_of<Repaint>(c)` yields the
// record of `image repaint`. The return type is deduced because the commands have different
// records. It is a reference, so a check may use it only while its Cli is alive.
template <class Alt>
const auto& args_of(const Cli& c) {
  return alternative<Alt, Image>(c).args;
}

// Builds the words with the resource ID already filled in: `tool("upscale", {"--long-side",
// "2048"})` gives image, upscale, --resource-id, res-1, --long-side, 2048. With that requirement
// met, a row's error is about the option it tests. The rows for a missing resource ID and for
// relight-config spell out their words instead.
std::vector<std::string> tool(std::string command, std::vector<std::string> more = {}) {
  std::vector<std::string> a{"image", std::move(command), "--resource-id", "res-1"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Rows come in two forms here: a failing one carries the expected error text and no check, a
// successful one carries an empty text and a check on the parsed Cli. That two options do not
// conflict cannot be shown by an error, so such a pair has a successful row that gives both.
TEST(CliImageServerTools, Table) {
  const Row rows[] = {
      // remove-background: the resource tool and canvas options only.
      {{"image", "remove-background"},
       "error: the following required arguments were not provided:\n  --resource-id <RESOURCE_ID>"},
      {tool("remove-background", {"--no-attach", "--download", "--output", "cut.png", "--overwrite"}),
       "",
       [](const Cli& c) {
         const ImageProcessingArgs& a = args_of<RemoveBackground>(c);
         EXPECT_EQ(a.tool.resource_id, "res-1");
         EXPECT_TRUE(a.canvas.no_attach);
         EXPECT_TRUE(a.tool.task_output.download);
         EXPECT_EQ(a.tool.task_output.output, std::filesystem::path("cut.png"));
         // No --timeout is given, so this is the default. Duration holds seconds and nanoseconds,
         // which makes {600, 0} ten minutes.
         EXPECT_EQ(a.tool.task_output.timeout, (Duration{600, 0}));
       }},
      {tool("remove-background", {"--quote-only"}), "error: unexpected argument '--quote-only' found"},
      {tool("remove-background", {"--idempotency-key", "k"}), "error: unexpected argument '--idempotency-key' found"},

      // strong-cutout: --quote-only refuses all four result options.
      {tool("strong-cutout", {"--quote-only", "--wait"}), "error: the argument '--quote-only' cannot be used with '--wait'"},
      {tool("strong-cutout", {"--quote-only", "--download"}),
       "error: the argument '--quote-only' cannot be used with '--download'"},
      {tool("strong-cutout", {"--quote-only", "--output", "o.png"}),
       "error: the argument '--quote-only' cannot be used with '--output <OUTPUT>'"},
      {tool("strong-cutout", {"--overwrite", "--quote-only"}),
       "error: the argument '--quote-only' cannot be used with '--overwrite'"},
      {tool("strong-cutout", {"--quote-only", "--json", "--no-attach", "--idempotency-key", "k1"}),
       "",
       [](const Cli& c) {
         const StrongCutoutArgs& a = args_of<StrongCutout>(c);
         EXPECT_TRUE(a.quote_only);
         // --json sits in the same `task_output` group as --download and --output, yet it is
         // allowed: the conflict is with single options, not with the group.
         EXPECT_TRUE(a.tool.task_output.json);
         EXPECT_TRUE(a.canvas.no_attach);
         EXPECT_EQ(a.idempotency_key, "k1");
       }},

      // repaint: own --project-id, no --no-attach; mode and quality default and are exact.
      {tool("repaint", {"--prompt", "p"}),
       "error: the following required arguments were not provided:\n  --mask-resource <MASK_RESOURCE>"},
      {tool("repaint", {"--mask-resource", "m"}),
       "error: the following required arguments were not provided:\n  --prompt <PROMPT>"},
      {tool("repaint", {"--mask-resource", "m", "--prompt", "p", "--project-id", "proj"}),
       "",
       [](const Cli& c) {
         const RepaintArgs& a = args_of<Repaint>(c);
         // Neither --mode nor --quality is among the words, so these two values are the defaults.
         EXPECT_EQ(a.mode, "flare");
         EXPECT_EQ(a.quality, "medium");
         // Repaint reads the project ID from its own field, where relight reads
         // `canvas.project_id`. Flattening the canvas group into repaint would also bring in
         // --no-attach, which a later row expects to be refused.
         EXPECT_EQ(a.project_id, "proj");
         EXPECT_EQ(a.mask_resource, "m");
       }},
      {tool("repaint", {"--mask-resource", "m", "--prompt", "p", "--quality", "xhigh", "--mode", "sunburst"}),
       "",
       [](const Cli& c) {
         // Outpaint refuses `xhigh` because its list stops at `high`, so the two commands cannot
         // share one list of quality values.
         EXPECT_EQ(args_of<Repaint>(c).quality, "xhigh");
         EXPECT_EQ(args_of<Repaint>(c).mode, "sunburst");
       }},
      {tool("repaint", {"--mask-resource", "m", "--prompt", "p", "--quality", "max"}),
       "",
       [](const Cli& c) { EXPECT_EQ(args_of<Repaint>(c).quality, "max"); }},
      {tool("repaint", {"--mask-resource", "m", "--prompt", "p", "--quality", "ultra"}),
       "error: invalid value 'ultra' for '--quality <QUALITY>'\n  [possible values: low, medium, high, xhigh, max]"},
      {tool("repaint", {"--mask-resource", "m", "--prompt", "p", "--mode", "auto"}),
       "error: invalid value 'auto' for '--mode <MODE>'\n  [possible values: flare, sunburst]"},
      {tool("repaint", {"--mask-resource", "m", "--prompt", "p", "--no-attach"}),
       "error: unexpected argument '--no-attach' found"},
      {tool("repaint", {"--mask-resource", "m", "--prompt", "p", "--quote-only", "--download"}),
       "error: the argument '--quote-only' cannot be used with '--download'"},
      {tool("repaint", {"--mask-resource", "m", "--prompt", "p", "--quote-only", "--idempotency-key", "k"}),
       "",
       [](const Cli& c) {
         EXPECT_TRUE(args_of<Repaint>(c).quote_only);
         EXPECT_EQ(args_of<Repaint>(c).idempotency_key, "k");
       }},

      // reverse-prompt and relight keep --overwrite beside --quote-only; outpaint does not.
      {tool("reverse-prompt", {"--quote-only", "--overwrite"}),
       "",
       [](const Cli& c) {
         // The same two words are an error for strong-cutout and outpaint, so the conflicts have
         // to stay separate per command. One shared list would break either this row or theirs.
         EXPECT_TRUE(args_of<ReversePrompt>(c).quote_only);
         EXPECT_TRUE(args_of<ReversePrompt>(c).tool.task_output.overwrite);
       }},
      {tool("reverse-prompt", {"--quote-only", "--output", "p.txt"}),
       "error: the argument '--quote-only' cannot be used with '--output <OUTPUT>'"},
      {tool("relight", {"--preset", "noon", "--quote-only", "--overwrite"}),
       "",
       [](const Cli& c) {
         const RelightArgs& a = args_of<Relight>(c);
         EXPECT_EQ(a.preset, "noon");
         // A source that was not given is an empty optional, not an empty string, so the chosen
         // one can be told from the rest.
         EXPECT_EQ(a.description, std::nullopt);
         EXPECT_TRUE(a.quote_only);
       }},
      {tool("relight", {"--preset", "noon", "--quote-only", "--wait"}),
       "error: the argument '--quote-only' cannot be used with '--wait'"},
      {tool("outpaint", {"--quote-only", "--overwrite"}),
       "error: the argument '--quote-only' cannot be used with '--overwrite'"},
      {tool("outpaint", {"--quote-only", "--wait"}), "error: the argument '--quote-only' cannot be used with '--wait'"},

      // relight: exactly one of the four lighting sources.
      {tool("relight"),
       "error: the following required arguments were not provided:\n"
       "  <--preset <PRESET>|--description <DESCRIPTION>|--parameters <PARAMETERS>|--reference-resource "
       "<REFERENCE_RESOURCE>>"},
      {tool("relight", {"--preset", "noon", "--description", "dusk light"}),
       "error: the argument '--preset <PRESET>' cannot be used with '--description <DESCRIPTION>'"},
      {tool("relight", {"--reference-resource", "r2", "--parameters", "light.json"}),
       "error: the argument '--parameters <PARAMETERS>' cannot be used with '--reference-resource <REFERENCE_RESOURCE>'"},
      {tool("relight", {"--description", "dusk"}),
       "",
       [](const Cli& c) { EXPECT_EQ(args_of<Relight>(c).description, "dusk"); }},
      {tool("relight", {"--parameters", "light.json", "--project-id", "p"}),
       "",
       [](const Cli& c) {
         // The result is the path as typed, not the contents of the file.
         EXPECT_EQ(args_of<Relight>(c).parameters, std::filesystem::path("light.json"));
         EXPECT_EQ(args_of<Relight>(c).canvas.project_id, "p");
       }},
      {tool("relight", {"--reference-resource", "r2"}),
       "",
       [](const Cli& c) { EXPECT_EQ(args_of<Relight>(c).reference_resource, "r2"); }},

      // relight-config has the session options and nothing else.
      {{"image", "relight-config", "--api-url", "https://a/api/v1", "--session-file", "s.json"},
       "",
       [](const Cli& c) {
         // The session options are split: the API address is nested in `api`, while the session
         // file is a direct field of the record. No resource ID is given, and none is asked for.
         EXPECT_EQ(args_of<RelightConfig>(c).api.api_url, "https://a/api/v1");
         EXPECT_EQ(args_of<RelightConfig>(c).session_file, std::filesystem::path("s.json"));
       }},
      {{"image", "relight-config", "--json"}, "error: unexpected argument '--json' found"},

      // upscale: the long side is one of three exact texts.
      {tool("upscale", {"--long-side", "6144", "--crop-to-fill"}),
       "",
       [](const Cli& c) {
         // The accepted text arrives as an unsigned number. The rows below try 1024 and 8192, one
         // under and one over the three sizes, and expect a sentence about the long side in place
         // of a list of possible values.
         EXPECT_EQ(args_of<Upscale>(c).long_side, 6144u);
         EXPECT_TRUE(args_of<Upscale>(c).crop_to_fill);
       }},
      {tool("upscale", {"--long-side", "2048"}), "", [](const Cli& c) { EXPECT_EQ(args_of<Upscale>(c).long_side, 2048u); }},
      {tool("upscale", {"--long-side", "1024"}),
       "error: invalid value '1024' for '--long-side <LONG_SIDE>': long-side must be 2048, 4096 or 6144"},
      {tool("upscale", {"--long-side=8192"}),
       "error: invalid value '8192' for '--long-side <LONG_SIDE>': long-side must be 2048, 4096 or 6144"},
      {tool("upscale"), "error: the following required arguments were not provided:\n  --long-side <LONG_SIDE>"},

      // outpaint: margins default to 256, quality to medium (three values only).
      {tool("outpaint"),
       "",
       [](const Cli& c) {
         const OutpaintArgs& a = args_of<Outpaint>(c);
         EXPECT_EQ(a.quality, "medium");
         EXPECT_EQ(a.left, 256u);
         EXPECT_EQ(a.top, 256u);
         EXPECT_EQ(a.right, 256u);
         EXPECT_EQ(a.bottom, 256u);
         EXPECT_EQ(a.prompt, std::nullopt);
       }},
      {tool("outpaint", {"--left", "0", "--bottom", "4294967295", "--quality", "high", "--prompt", "sea"}),
       "",
       [](const Cli& c) {
         const OutpaintArgs& a = args_of<Outpaint>(c);
         // A given zero must stay zero; treating 0 as "not set" would turn it into the default
         // 256.
         EXPECT_EQ(a.left, 0u);
         // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value, so parsing puts no lower
         // ceiling on a margin and the field may not be narrower than 32 bits.
         EXPECT_EQ(a.bottom, 4294967295u);
         EXPECT_EQ(a.quality, "high");
       }},
      {tool("outpaint", {"--quality", "xhigh"}),
       "error: invalid value 'xhigh' for '--quality <QUALITY>'\n  [possible values: low, medium, high]"},
      {tool("outpaint", {"--quality", "Medium"}),
       "error: invalid value 'Medium' for '--quality <QUALITY>'\n  [possible values: low, medium, high]"},

      // pixel tools
      {tool("pixel-standardize"), "", [](const Cli& c) { EXPECT_EQ(args_of<PixelStandardize>(c).tool.resource_id, "res-1"); }},
      {tool("pixel-target-project"),
       "error: the following required arguments were not provided:\n  --generation-task-id <GENERATION_TASK_ID>"},
      {tool("pixel-target-project", {"--generation-task-id", "t9", "--no-attach"}),
       "",
       [](const Cli& c) {
         EXPECT_EQ(args_of<PixelTargetProject>(c).generation_task_id, "t9");
         EXPECT_TRUE(args_of<PixelTargetProject>(c).canvas.no_attach);
       }},
  };
  testing::run_rows(rows);
}

// Help starts with the command's about line if it has one and with `Usage: ` if not, so the first
// characters show which case applies. The texts that end in a newline also fix where the about
// line ends: extra words after them would fail.
TEST(CliImageServerTools, AboutLinesAndOptionOrder) {
  EXPECT_TRUE(testing::help_of({"image", "remove-background"}).starts_with("Usage: "));
  EXPECT_TRUE(testing::help_of({"image", "strong-cutout"})
                  .starts_with("AI cutout using the server-managed strong-cutout function\n"));
  EXPECT_TRUE(testing::help_of({"image", "repaint"})
                  .starts_with("Repaint using a source and existing PNG alpha mask, without canvas interaction\n"));
  EXPECT_TRUE(testing::help_of({"image", "reverse-prompt"}).starts_with("Analyze an image and return a text prompt\n"));
  // These commands have no about line. Adding one moves `Usage: ` off the start and fails here;
  // the streamed name tells which command it was.
  for (const char* quiet :
       {"relight", "relight-config", "upscale", "outpaint", "pixel-standardize", "pixel-target-project"}) {
    EXPECT_TRUE(testing::help_of({"image", quiet}).starts_with("Usage: ")) << quiet;
  }
  // outpaint puts the canvas options and its own three before the resource tool options.
  const std::string outpaint = testing::help_of({"image", "outpaint"});
  // Outpaint's own options come in two runs: quality, quote-only and idempotency key before the
  // session and resource options, then --prompt and the four margins after --timeout.
  testing::expect_option_order(outpaint, {"--project-id", "--no-attach", "--quality", "--quote-only",
                                          "--idempotency-key", "--api-url", "--session-file", "--resource-id", "--wait",
                                          "--timeout", "--prompt", "--left", "--top", "--right", "--bottom"});
}

}  // namespace
}  // namespace tandrel::cli::image
