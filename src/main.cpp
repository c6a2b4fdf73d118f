#include <csignal>
#include <string>
#include <vector>

#include "program.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe must fail with an error, not end the process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return tandrel::run_program(args);
}
