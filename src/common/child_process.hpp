// Child processes started from an argument vector (never a shell), killed and reaped unless
// waited for: the local tools' helpers (ffmpeg, ffprobe), batch items run by the program itself,
// and program lookup on PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tandrel {

// How a child ended.
struct ChildExit {
  int code = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  bool success() const { return code == 0; }
  // "exit status: N" or "signal: N (SIGNAME)".
  std::string describe() const;
};

struct CapturedRun {
  ChildExit exit;
  std::string out;
  std::string err;
};

// Runs `program` (an absolute path) with `args` (argv[1..]), standard input the null device,
// both output streams captured (read together, so a chatty child never blocks). A child that
// cannot be started gives the system's error.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args);

// The same with standard output and standard error going to the given open descriptors.
Result<ChildExit> run_to_descriptors(const std::string& program, const std::vector<std::string>& args, int out_fd,
                                     int err_fd);

// Looks a program name up in the absolute entries of PATH (empty and relative entries are
// skipped, so nothing runs from the working directory).
std::optional<std::string> find_on_path(std::string_view name);

// The path of the running executable.
Result<std::string> current_executable();

}  // namespace tandrel
