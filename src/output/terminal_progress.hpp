// The progress line on the program's standard error for one run. It is there only when standard
// error is a terminal whose TERM is set and not "dumb", and, for a command printing its result as
// JSON, only when standard error is not the very file standard output goes to: scripts, pipes and
// files see exactly the bytes they saw without it. While it lives it is the process's progress
// sink, notices clear the line before they are printed, and Ctrl-C clears it before the program
// ends by the signal as it would have without it.
#pragma once

#include <functional>
#include <memory>

namespace tandrel {

// Whether a run shows progress, from the descriptors of its standard output and error and TERM.
bool progress_wanted(int out_fd, int err_fd, const char* term, bool json_result);

class TerminalProgress {
 public:
  explicit TerminalProgress(bool json_result);
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

// Runs `print`, a write to standard error, with the progress line (when one is shown) cleared
// before it and drawn again after it.
void print_around_progress(const std::function<void()>& print);

}  // namespace tandrel
