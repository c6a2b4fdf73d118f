// Child processes started from an argument vector (never a shell), killed and reaped unless
// waited for: the local tools' helpers (ffmpeg, ffprobe), batch items run by the program itself,
// and program lookup on PATH.
#pragma once

#include <chrono>
#include <functional>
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
  bool core_dumped = false;
  bool success() const { return code == 0; }
  // "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
  std::string describe() const;
};

// The exit of a status as waitpid() reports it.
ChildExit child_exit_from_status(int status);

// A started child. While it may still run, dropping it sends SIGKILL (through its process
// descriptor, so a recycled process ID is never hit) and reaps it, so no child outlives its
// owner or stays unreaped.
class RunningChild {
 public:
  // Starts `program` (an absolute path) with `args` (argv[1..]) and the three given descriptors
  // as its standard input, output and error; the environment is the parent's own.
  static Result<RunningChild> start(const std::string& program, const std::vector<std::string>& args, int in_fd,
                                    int out_fd, int err_fd);

  RunningChild(RunningChild&& other) noexcept;
  RunningChild& operator=(RunningChild&&) = delete;
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild();

  // Never blocks: the exit once the child has ended (it is then reaped), nothing while it runs.
  Result<std::optional<ChildExit>> try_wait();
  // Blocks until the child ends.
  Result<ChildExit> wait();
  // Sleeps until the child ends or `limit` has passed, whichever comes first, so a poller hears
  // of the end at once; reaps nothing (try_wait tells which it was).
  void wait_for_end(std::chrono::milliseconds limit) const;

 private:
  RunningChild(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void kill_and_reap() noexcept;

  int pid_ = -1;
  int pidfd_ = -1;
};

struct CapturedRun {
  ChildExit exit;
  std::string out;
  std::string err;
};

// Runs `program` (an absolute path) with `args` (argv[1..]), standard input the null device,
// both output streams captured (read together, so a chatty child never blocks). A child that
// cannot be started gives the system's error. `on_output`, when given, sees what was captured so
// far each time more arrives (to follow a child that reports as it goes).
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 const std::function<void(const CapturedRun&)>& on_output = {});

// The same with standard output and standard error going to the given open descriptors.
Result<ChildExit> run_to_descriptors(const std::string& program, const std::vector<std::string>& args, int out_fd,
                                     int err_fd);

// Looks a program name up in the absolute entries of PATH (empty and relative entries are
// skipped, so nothing runs from the working directory).
std::optional<std::string> find_on_path(std::string_view name);

// The path of the running executable.
Result<std::string> current_executable();

}  // namespace tandrel
