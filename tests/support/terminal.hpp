// Pseudo-terminals for tests of what the program shows only to someone watching a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandrel::test {

// The two ends of a new pseudo-terminal (both close-on-exec): `master` reads what is written to
// `terminal`, which passes it on unchanged (no CR added before LF) and is 100 columns wide.
struct PseudoTerminal {
  int master = -1;
  int terminal = -1;
};
PseudoTerminal open_pseudo_terminal();

// What a terminal shows apart from the progress line: `text` is the output with every drawing of
// the line ("\r" TEXT "\x1b[K", a clear being an empty TEXT) taken out, `lines` the texts drawn;
// `text_on_line` tells that some text was written behind a drawn line without clearing it first.
struct TerminalOutput {
  std::string text;
  std::vector<std::string> lines;
  bool text_on_line = false;
};
TerminalOutput split_progress(std::string_view output);

}  // namespace tandrel::test
