// `text`: generation with repeatable references in typed order, and beautify with its own
// generation types and quote conflicts.
#include <gtest/gtest.h>

#include "cli/text.hpp"
#include "cli_rows.hpp"

namespace tandrel::cli {
namespace {

using namespace text;
using rows::minutes;
using rows::Row;
using rows::seconds;

// Expected result for a command line that gives just a model and a prompt. The 2 second poll
// interval and 10 minute timeout are what the parser must fill in when no timing option is typed,
// so a changed default has to be changed here as well. Rows with more options start from this
// value and set single fields.
GenerationArgs generation(std::string model, std::string prompt) {
  GenerationArgs g;
  g.model = std::move(model);
  g.prompt = std::move(prompt);
  g.task_output.poll_interval = seconds(2);
  g.task_output.timeout = minutes(10);
  return g;
}

// Does for beautify what generation() does, but the timing sits in observe instead of task_output.
// The type is stored unchecked, so pass one of the spellings the parser accepts: image, music or
// sound_effect.
BeautifyArgs beautify(std::string input, std::string type) {
  BeautifyArgs b;
  b.input = std::move(input);
  b.generation_type = std::move(type);
  b.observe.poll_interval = seconds(2);
  b.observe.timeout = minutes(10);
  return b;
}

TEST(CliText, Table) {
  // The command line types file a.png, resource r-1, then file b,c.png. The parsed value splits
  // them by kind into {a.png, b,c.png} and {r-1}, so the order between the two kinds is not
  // visible here.
  TextArgs references{generation("m", "p"), {"a.png", "b,c.png"}, {"r-1"}};
  // The spaces around p are deliberate: the row passes them inside one argument, and the prompt
  // must arrive untrimmed.
  TextArgs quoted{generation("m", " p "), {}, {}};
  quoted.generation.quote_only = true;
  quoted.generation.canvas.no_attach = true;
  quoted.generation.function = "text.generate";
  // Quote-only together with overwrite is accepted; the refusals further down pair --quote-only
  // with --wait and --output.
  BeautifyArgs quote_overwrite = beautify("draft", "sound_effect");
  quote_overwrite.quote_only = true;
  quote_overwrite.overwrite = true;
  quote_overwrite.json = true;
  BeautifyArgs waiting = beautify("draft", "music");
  waiting.observe.wait = true;
  waiting.output = "prompt.txt";
  waiting.idempotency_key = "k-1";
  waiting.canvas.project_id = "p-1";
  // Replaces the 10 minutes set by beautify() to match --timeout 45s. The poll interval stays at 2
  // seconds because the row does not type it.
  waiting.observe.timeout = seconds(45);

  // A row pairs the typed words with either a complete expected command or the exact error text.
  // Since the expected command is complete, it also states the defaults of options the row leaves
  // out.
  std::vector<Row<TextCommand>> table = {
      {{"text", "generate", "--model", "m", "--prompt", "p"}, Generate{{generation("m", "p"), {}, {}}}},
      // Each kind keeps its own order; a comma inside a value is part of the path.
      {{"text", "generate", "--model", "m", "--prompt", "p", "--reference-file", "a.png", "--reference-resource", "r-1",
        "--reference-file=b,c.png"},
       Generate{references}},
      {{"text", "generate", "--model", "m", "--prompt= p ", "--quote-only", "--no-attach", "--function",
        "text.generate"},
       Generate{quoted}},
      {{"text", "generate", "--model", "m"},
       "error: the following required arguments were not provided:\n  --prompt <PROMPT>"},
      {{"text", "generate", "--model", "m", "--prompt", "p", "--quote-only", "--download"},
       "error: the argument '--quote-only' cannot be used with '--download'"},
      {{"text", "generate", "--model", "m", "--prompt", "--json"},
       "error: a value is required for '--prompt <PROMPT>' but none was supplied"},
      {{"text", "beautify", "--input", "draft", "--generation-type", "image"}, Beautify{beautify("draft", "image")}},
      {{"text", "beautify", "--input", "draft", "--generation-type", "sound_effect", "--quote-only", "--overwrite",
        "--json"},
       Beautify{quote_overwrite}},
      {{"text", "beautify", "--input", "draft", "--generation-type", "music", "--wait", "--output", "prompt.txt",
        "--idempotency-key", "k-1", "--project-id", "p-1", "--timeout", "45s"},
       Beautify{waiting}},
      {{"text", "beautify", "--input", "d", "--generation-type", "sound-effect"},
       "error: invalid value 'sound-effect' for '--generation-type <GENERATION_TYPE>'\n"
       "  [possible values: image, music, sound_effect]"},
      {{"text", "beautify", "--input", "d", "--generation-type", "Image"},
       "error: invalid value 'Image' for '--generation-type <GENERATION_TYPE>'\n"
       "  [possible values: image, music, sound_effect]"},
      {{"text", "beautify", "--input", "d", "--generation-type", "image", "--quote-only", "--wait"},
       "error: the argument '--quote-only' cannot be used with '--wait'"},
      {{"text", "beautify", "--input", "d", "--generation-type", "image", "--output", "o", "--quote-only"},
       "error: the argument '--quote-only' cannot be used with '--output <OUTPUT>'"},
      {{"text", "beautify", "--generation-type", "image"},
       "error: the following required arguments were not provided:\n  --input <INPUT>"},
  };
  // The return type is written out because a lambda without it would deduce a plain value and copy
  // the command.
  rows::check_rows<Text>(table, [](const Text& t) -> const TextCommand& { return t.command; });
}

TEST(CliText, HelpShowsPluralValueNamesAndPossibleValues) {
  std::string generate = rows::help_of({"text", "generate"});
  // The option name is singular, as it is typed once per value, while the placeholder is plural
  // because it comes from a list.
  EXPECT_NE(rows::help_line(generate, "--reference-file <REFERENCE_FILES>"), "");
  EXPECT_NE(rows::help_line(generate, "--reference-resource <REFERENCE_RESOURCES>"), "");
  std::string beautify_help = rows::help_of({"text", "beautify"});
  // Searching backwards from position 0 can match only at index 0, so this is a starts-with test.
  EXPECT_EQ(beautify_help.rfind("Convert a draft into an image, music or sound-effect prompt", 0), 0u);
  EXPECT_NE(rows::help_line(beautify_help, "--generation-type <GENERATION_TYPE>")
                .find("[possible values: image, music, sound_effect]"),
            std::string::npos);
  // Canvas options come first, then the session options.
  EXPECT_LT(beautify_help.find("--no-attach"), beautify_help.find("--api-url"));
}

}  // namespace
}  // namespace tandrel::cli
