// Notices on standard error: the lines a command owes its user at a given moment, before or after
// a request that creates something (the operation ID and its recovery receipt, a new task or job
// ID, the state a canvas delivery reached), and main's error line. Written and flushed at once, so
// they are there even when the run ends right after. Control characters other than newline and
// tab are written escaped (escape_controls), so outside text a notice quotes cannot drive the
// terminal.
#pragma once

#include <string_view>

namespace tandrel {

void print_notice(std::string_view text);

}  // namespace tandrel
