// Signals in the words the program's messages use: "11 (SIGSEGV)" (ChildExit::describe in
// child_process.hpp builds "signal: 11 (SIGSEGV)" from it).
#pragma once

#include <string>

namespace tandrel {

// "SIGSEGV" for 11; "SIGRTMIN+3" for a real-time signal; "unknown signal" for anything else.
std::string signal_name(int signal_number);

// "11 (SIGSEGV)".
std::string describe_signal(int signal_number);

}  // namespace tandrel
