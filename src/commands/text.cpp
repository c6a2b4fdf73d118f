#include "commands/text.hpp"

#include "commands/dispatch.hpp"

namespace tandrel::commands {

namespace {

namespace tx = cli::text;

template <class T>
requires one_of<T, tx::Generate, tx::Beautify> Result<CommandOutput> run(const T&) { return not_built_yet("text"); }

}  // namespace

Result<CommandOutput> run_text_command(const cli::text::TextCommand& command) {
  return dispatch(command, [](const auto& c) -> decltype(run(c)) { return run(c); });
}

}  // namespace tandrel::commands
