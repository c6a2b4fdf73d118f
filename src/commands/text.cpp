#include "commands/text.hpp"

#include "commands/reference_args.hpp"
#include "generation/text_commands.hpp"

namespace tandrel::commands {

namespace {

namespace tx = cli::text;

Result<CommandOutput> run(const tx::Generate& c, RawArgs raw) {
  const tx::TextArgs& a = c.args;
  TRY_ASSIGN(auto references, parse_reference_args(raw, a.reference_files, a.reference_resources));
  return generation::run_text_generate(a, std::move(references));
}

Result<CommandOutput> run(const tx::Beautify& c, RawArgs) { return generation::run_text_beautify(c.args); }

}  // namespace

Result<CommandOutput> run_text_command(const cli::text::TextCommand& command, RawArgs raw) {
  // The return type names no capture: clang 14 crashes, now and then, on a capture inside the
  // trailing return type of a generic lambda.
  return dispatch(command, [raw](const auto& c) -> decltype(run(c, RawArgs{})) { return run(c, raw); });
}

}  // namespace tandrel::commands
