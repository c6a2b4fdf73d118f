#include <csignal>
#include <string>
#include <vector>

#include "common/temporary.hpp"
#include "program.hpp"

#ifdef TANDREL_SANITIZER_BUILD
// A memory error found by a sanitizer ends the process by SIGABRT, as the C library's own heap
// checks do, so that the converter child's parent sees a reader crash the same way in both builds
// (ASAN_OPTIONS and UBSAN_OPTIONS still override this).
extern "C" const char* __asan_default_options() { return "abort_on_error=1"; }
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }
#endif

int main(int argc, char** argv) {
  // A write to a closed pipe must fail with an error, not end the process by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Temporaries are removed when a signal ends the program, as when it returns.
  tandrel::install_temporary_cleanup();
  std::vector<std::string> args(argv, argv + argc);
  return tandrel::run_program(args);
}
