// How a child process ended, in the words the program's messages use: "exit status: 1",
// "signal: 11 (SIGSEGV)", "signal: 6 (SIGABRT) (core dumped)".
#pragma once

#include <string>

namespace tandrel {

// "SIGSEGV" for 11; "SIGRTMIN+3" for a real-time signal; "unknown signal" for anything else.
std::string signal_name(int signal_number);

// "11 (SIGSEGV)".
std::string describe_signal(int signal_number);

// A status as waitpid() reports it: "exit status: N", or "signal: " and describe_signal() with
// " (core dumped)" when a core was written.
std::string describe_wait_status(int status);

}  // namespace tandrel
