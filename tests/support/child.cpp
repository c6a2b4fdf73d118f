/*
 * Starts a program with fork and execve, then serves its input and both outputs from one poll loop
 * until all are closed or the time is up, and finally reaps it. The process ID sits in one atomic
 * variable, so another thread can signal the child while the loop runs. It is set after the fork
 * and cleared before the reaping, which allows for one child at a time.
 */
#include "support/child.hpp"
#include "support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace tandrel::test {
namespace {

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, and the second close could hit a descriptor opened since.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Close-on-exec keeps the parent's ends out of the new program. If the child inherited the write
// end of its own input, it would never see end of file. The copies made by dup2 lack the flag and
// survive the exec.
void make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  r.fd = p[0];
  w.fd = p[1];
}

// The child run_child is waiting for (0 when none), for kill_running_child.
std::atomic<pid_t> g_running{0};

}  // namespace

void kill_running_child() { signal_running_child(SIGKILL); }

// Also works from spec.on_err, since run_child stores the ID before its loop starts.
void signal_running_child(int signal) {
  // The parent notes the ID just after fork; under load the child can reach its first request
  // before that, so wait for it rather than miss the kill.
  pid_t pid = 0;
  while ((pid = g_running.load()) == 0) std::this_thread::yield();
  ::kill(pid, signal);
}

ChildResult run_child(const ChildSpec& spec) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  make_pipe(in_r, in_w);
  make_pipe(out_r, out_w);
  if (spec.terminal == Terminal::none) {
    make_pipe(err_r, err_w);
  } else {
    const PseudoTerminal pty = open_pseudo_terminal();
    err_r.fd = pty.master;
    err_w.fd = pty.terminal;
  }
  // Closed before the fork, so the child cannot write anything while a reader still exists.
  if (spec.stdout_mode == StdoutMode::BrokenPipe) out_r.reset();  // no reader from the start

  // All strings and pointer arrays are built before the fork, because allocating memory afterwards
  // is not async-signal-safe. The pointers refer into the string vectors, so each vector must be
  // complete before its pointers are taken.
  std::vector<std::string> argv_s;
  argv_s.push_back(spec.argv0.value_or(spec.program.string()));
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = spec.env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = spec.program.string();
  std::string cwd = spec.cwd ? spec.cwd->string() : std::string();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) g_running.store(pid);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (spec.stdin_data) {
      ::dup2(in_r.fd, 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    if (spec.stdout_mode == StdoutMode::Closed) {
      ::close(1);
    } else if (spec.stdout_mode == StdoutMode::Full) {
      int full = ::open("/dev/full", O_WRONLY);
      ::dup2(full, 1);
    } else {
      ::dup2(spec.terminal == Terminal::stdout_and_stderr ? err_w.fd : out_w.fd, 1);
    }
    ::dup2(err_w.fd, 2);
    // As from an interactive shell, whatever ran the tests (a background job ignores SIGINT).
    for (const int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) ::signal(signal, SIG_DFL);
    // 126 means the directory change failed and 127 that the exec failed. _exit skips exit
    // handlers and stdio buffers copied from the parent, which would otherwise run or be flushed
    // twice.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent must drop the child's ends: while it held a write end itself, reading the output
  // would never reach end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  ChildResult result;
  std::string input = spec.stdin_data.value_or("");
  std::size_t input_done = 0;
  if (!spec.stdin_data || input.empty()) in_w.reset();
  // A blocking write of a large input could wait on a child that is itself waiting for its output
  // to be read.
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    // Positions in fds, or -1 when that stream is already closed. With output closed, the error
    // stream moves to 0 and the input to 1.
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r.fd >= 0) {
      idx_out = n;
      fds[n++] = {out_r.fd, POLLIN, 0};
    }
    if (err_r.fd >= 0) {
      idx_err = n;
      fds[n++] = {err_r.fd, POLLIN, 0};
    }
    if (in_w.fd >= 0) {
      idx_in = n;
      fds[n++] = {in_w.fd, POLLOUT, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Output received so far is kept, and the killed child is still reaped below.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Reads at most one buffer per round; poll reports the rest again. A hang-up must count as
    // readable, since it may be the only event left after the writer closes.
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[65536];
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd.reset();
      }
    };
    drain(idx_out, out_r, result.out);
    const std::size_t err_before = result.err.size();
    // A terminal whose other side is closed reads as EIO, which ends it like a pipe's end.
    drain(idx_err, err_r, result.err);
    if (spec.on_err && result.err.size() != err_before) spec.on_err(result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A write may take only part: if 65536 of 100000 bytes go, the next round sends the
      // remaining 34464.
      ssize_t put = ::write(in_w.fd, input.data() + input_done, input.size() - input_done);
      if (put > 0) input_done += static_cast<std::size_t>(put);
      // A child that stopped reading ends the input only; its outputs are still collected.
      if (put < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
      if (input_done == input.size()) in_w.reset();
    }
  }
  int status = 0;
  // Cleared before the child is reaped, so its PID is never signalled once it may be reused.
  g_running.store(0);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

// A last line without a newline counts too: "ok 1\nno\nok 2" with prefix "ok" gives "ok 1" and "ok
// 2".
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace tandrel::test
