// Runs a program as a child process with an explicit argument vector and environment (never
// through a shell), feeds its standard input, and collects both output pipes and its exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::test {

enum class StdoutMode {
  Pipe,        // captured
  Closed,      // file descriptor 1 closed in the child
  BrokenPipe,  // a pipe nobody reads: writes fail with EPIPE
  Full,        // /dev/full: writes fail with ENOSPC
};

// Which standard streams of the child go to a pseudo-terminal (100 columns wide, no output
// translation) instead of pipes; what the child writes there is the result's `err`.
enum class Terminal {
  none,
  stderr_only,
  stdout_and_stderr,  // both on the same terminal: `out` stays empty
};

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is `argv0` or the program path
  std::optional<std::string> argv0;
  std::vector<std::string> env;           // "NAME=value", the child's whole environment
  std::optional<std::string> stdin_data;  // none: standard input is /dev/null
  std::optional<std::filesystem::path> cwd;
  StdoutMode stdout_mode = StdoutMode::Pipe;
  std::chrono::milliseconds timeout{120000};  // the child is killed after this
  Terminal terminal = Terminal::none;
  // Sees standard error (or the terminal) as received so far, each time more arrives.
  std::function<void(const std::string& err)> on_err;
};

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

ChildResult run_child(const ChildSpec& spec);

// Sends SIGKILL to the child a run_child call is waiting for: from a fake server handler, this is
// the user killing the program in the middle of a request. Call it only while a child runs (a
// request the child sent is one): it waits until run_child has noted the child's process ID.
void kill_running_child();
// The same with another signal (SIGINT: the user pressing Ctrl-C).
void signal_running_child(int signal);

// The lines of a child's output that start with `prefix`, in order (without their line ends).
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);

}  // namespace tandrel::test
