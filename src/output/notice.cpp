#include "output/notice.hpp"

#include <cstdio>
#include <string>

#include "common/outside_text.hpp"
#include "output/terminal_progress.hpp"

namespace tandrel {

void print_notice(std::string_view text) {
  // Every line on standard error passes here, and many quote text from outside (names, server
  // answers, file contents): whatever a message forgot, no control character reaches the
  // terminal. Newlines and tabs are the messages' own.
  const std::string shown = escape_controls(text, LineBreaks::keep);
  print_around_progress([&shown] {
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
  });
}

}  // namespace tandrel
