/*
 * Declares the options of the text subcommands as constexpr tables and turns parsed matches into
 * typed records. Option ids tie the two halves together: a reader looks a value up by the id its
 * table declared, so both have to change together. kTextSubs, the readers passed to read_command
 * and the alternatives of TextCommand follow one order, generate and then beautify.
 */
#include "cli/text.hpp"

namespace tandrel::cli::text {
namespace {

constexpr auto kGenerateOptions = join(kGenerationArgs, kReferenceArgs);

constexpr std::string_view kGenerationTypes[] = {"image", "music", "sound_effect"};
// A quote creates nothing to wait for or to save.
constexpr std::string_view kQuoteOnlyConflicts[] = {"wait", "output"};
constexpr auto kBeautifyOptions =
    join(kCanvasArgs, kSessionArgs,
         options(opt::text("input").required(), opt::choice("generation_type", kGenerationTypes).required(),
                 opt::flag("quote_only").conflicts(kQuoteOnlyConflicts), opt::text("idempotency_key"),
                 opt::flag("wait"), opt::path("output"), opt::flag("overwrite"), opt::flag("json")),
         poll_timing("10m"));

constexpr CommandSpec kGenerate = CommandSpec::leaf("generate", kGenerateOptions);
constexpr CommandSpec kBeautify = CommandSpec::leaf("beautify", kBeautifyOptions)
                                      .with_about("Convert a draft into an image, music or sound-effect prompt");

constexpr const CommandSpec* kTextSubs[] = {&kGenerate, &kBeautify};

BeautifyArgs read_beautify_args(const Matches& m) {
  BeautifyArgs a;
  a.canvas = read_canvas_args(m);
  a.session = read_session_args(m);
  // input and generation_type are required, so they are read without an optional; idempotency_key
  // and output stay empty when not typed.
  a.input = m.text("input");
  a.generation_type = m.text("generation_type");
  a.quote_only = m.flag("quote_only");
  a.idempotency_key = m.opt_text("idempotency_key");
  a.output = m.opt_path("output");
  a.overwrite = m.flag("overwrite");
  a.json = m.flag("json");
  a.observe = read_observe(m);
  return a;
}

}  // namespace

constexpr CommandSpec kCommand = CommandSpec::group("text", kTextSubs);

TextCommand read_command(const Matches& m) {
  return read_subcommand<TextCommand>(
      m, kTextSubs,
      [](const Matches& s) {
        // TextArgs is filled by position, so these values have to stand in the order of its
        // fields.
        return TextArgs{read_generation_args(s), s.paths("reference_files"), s.texts("reference_resources")};
      },
      read_beautify_args);
}

}  // namespace tandrel::cli::text
