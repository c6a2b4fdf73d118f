/*
 * Opens a pseudo-terminal pair with fixed mode and size, and separates a progress line from the
 * rest of captured output. The two functions share no state: one prepares the terminal, the other
 * parses bytes already read. PseudoTerminal only holds the two descriptors, so the caller closes
 * them.
 */
#include "support/terminal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace tandrel::test {

PseudoTerminal open_pseudo_terminal() {
  PseudoTerminal pty;
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  const char* name = ::ptsname(pty.master);
  if (name == nullptr) throw std::runtime_error("cannot name the pseudo-terminal");
  pty.terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.terminal < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  termios mode{};
  if (::tcgetattr(pty.terminal, &mode) != 0) throw std::runtime_error("cannot read the terminal mode");
  // With OPOST on, "\n" could become "\r\n" and add carriage returns that the program did not
  // write.
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Without these flags input is not echoed into the output, arrives without waiting for a full
  // line, and raises no signals for control characters.
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
  if (::tcsetattr(pty.terminal, TCSANOW, &mode) != 0) throw std::runtime_error("cannot set the terminal mode");
  winsize size{};
  size.ws_col = 100;
  size.ws_row = 30;
  if (::ioctl(pty.terminal, TIOCSWINSZ, &size) != 0) throw std::runtime_error("cannot size the terminal");
  return pty;
}

TerminalOutput split_progress(std::string_view output) {
  static constexpr std::string_view kErase = "\x1b[K";
  TerminalOutput split;
  std::size_t at = 0;
  bool drawn = false;  // a line is on the terminal
  while (at < output.size()) {
    const std::size_t cr = output.find('\r', at);
    // For "a\rP\x1b[Kb" the first round gives text "a" and line "P". The second finds no further
    // "\r", so "b" stands behind the drawn line and sets the flag, and the text ends as "ab".
    if (drawn && cr != at) split.text_on_line = true;
    if (cr == std::string_view::npos) break;
    const std::size_t erase = output.find(kErase, cr);
    const std::size_t line_end = output.find_first_of("\r\n", cr + 1);
    if (erase == std::string_view::npos || (line_end != std::string_view::npos && line_end < erase)) {
      // A carriage return that draws no line belongs to the text.
      split.text_on_line = split.text_on_line || drawn;
      drawn = false;
      split.text.append(output.substr(at, cr + 1 - at));
      at = cr + 1;
      continue;
    }
    split.text.append(output.substr(at, cr - at));
    // An erase right after the "\r" is a clear: no line is recorded, and text may follow it.
    drawn = erase > cr + 1;
    if (drawn) split.lines.emplace_back(output.substr(cr + 1, erase - cr - 1));
    at = erase + kErase.size();
  }
  split.text.append(output.substr(std::min(at, output.size())));
  return split;
}

}  // namespace tandrel::test
