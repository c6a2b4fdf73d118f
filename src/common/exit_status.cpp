/*
 * Turns signal numbers into text: sigabbrev_np supplies "SEGV" for 11, and real-time signals,
 * which it does not name, are written as offsets from SIGRTMIN.
 */
#include "common/exit_status.hpp"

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

}  // namespace tandrel
