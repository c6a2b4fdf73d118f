#include "common/exit_status.hpp"

#include <sys/wait.h>

#include <csignal>
#include <cstring>

namespace tandrel {

std::string signal_name(int signal_number) {
  if (const char* abbrev = ::sigabbrev_np(signal_number)) return std::string("SIG") + abbrev;
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) {
    return "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN);
  }
  return "unknown signal";
}

std::string describe_signal(int signal_number) {
  return std::to_string(signal_number) + " (" + signal_name(signal_number) + ")";
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string out = "signal: " + describe_signal(WTERMSIG(status));
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return "wait status: " + std::to_string(status);
}

}  // namespace tandrel
