// The command-line engine on the whole command tree: the input is the argument list, NUL
// separated, program path first. Its first argument doubles as the value of every environment
// variable an option falls back to (none when it is empty), so the environment paths run too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/root.hpp"

namespace {

std::string g_environment;

const char* fuzz_getenv(const char*) { return g_environment.empty() ? nullptr : g_environment.c_str(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  g_environment = args.front();
  (void)tandrel::cli::parse_cli(args, fuzz_getenv);
  return 0;
}
