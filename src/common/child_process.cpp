/*
 * Starts child processes, waits for them and collects their output. `RunningChild` owns one child:
 * `start` spawns it and registers it with `watch_child`, and it is reaped exactly once, by
 * `try_wait`, `wait` or the destructor, which kills it first. A `pid_` of -1 marks a child already
 * reaped or moved away. Each path calls `unwatch_child` before the reap, since afterwards the ID
 * may belong to another process. The `run_` functions build on this with `/dev/null` as standard
 * input.
 */
#include "common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "common/exit_status.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/temporary.hpp"
#include "common/unique_fd.hpp"

// POSIX leaves this declaration to the program; it passes our environment on to the child.
extern char** environ;

namespace tandrel {

namespace fs = std::filesystem;

// A `code` of zero or more marks a normal exit, as in "exit status: 3"; a negative one means a
// signal ended the child.
std::string ChildExit::describe() const {
  if (code >= 0) return "exit status: " + std::to_string(code);
  return "signal: " + describe_signal(signal) + (core_dumped ? " (core dumped)" : "");
}

// Decodes a wait status. On Linux 768 (3 * 256) gives `code` 3, and 139 (128 + 11) gives `signal`
// 11 with `core_dumped` set, `code` keeping its default.
ChildExit child_exit_from_status(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
    exit.core_dumped = WCOREDUMP(status);
  }
  return exit;
}

namespace {

// Whether the child has ended, without reaping it (`options`: 0 waits for the end).
bool has_ended(pid_t pid, int options) {
  // Must start zeroed: with WNOHANG and a child still running, `waitid` succeeds and `si_pid`
  // stays 0.
  siginfo_t info{};
  int r = 0;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options);
  } while (r < 0 && errno == EINTR);
  return r != 0 || info.si_pid != 0;  // an error: let the reap report it
}

}  // namespace

// `program` is used as a path, without a search of PATH. The caller keeps its three descriptors,
// which are duplicated in the child.
Result<RunningChild> RunningChild::start(const std::string& program, const std::vector<std::string>& args, int in_fd,
                                         int out_fd, int err_fd) {
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once `argv_text` is complete, because growing it would move the
  // strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // `dup2` clears close-on-exec on the copies, so pipe ends opened with O_CLOEXEC reach the
  // program only as 0, 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program ignores SIGPIPE; the child gets the default disposition back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // `posix_spawn` returns the error number itself, so `errno` is not consulted.
  if (rc != 0) return os_error(rc);
  // Only this process reaps the child, so its ID stays valid until then; the descriptor is what
  // the kill goes through (none on kernels before 5.3).
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  // A signal that ends the program ends the child first, before the temporaries it may write
  // into are removed.
  watch_child(pid);
  return RunningChild(pid, pidfd);
}

// Clearing the source makes its destructor do nothing, so the child keeps a single owner.
RunningChild::RunningChild(RunningChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

RunningChild::~RunningChild() { kill_and_reap(); }

void RunningChild::kill_and_reap() noexcept {
  if (pid_ > 0) {
    // Falls back to `kill` when there is no pidfd or the call through it fails. The child isn't
    // reaped yet, so its ID is still its own.
    if (pidfd_ < 0 || ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) ::kill(pid_, SIGKILL);
    unwatch_child(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
  }
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
}

// Never blocks: an empty optional means still running. Once an exit has been returned, a further
// call is an error.
Result<std::optional<ChildExit>> RunningChild::try_wait() {
  if (pid_ <= 0) return Error("the child was already waited for");
  if (!has_ended(pid_, WNOHANG)) return std::optional<ChildExit>{};
  unwatch_child(pid_);  // before the reap, after which its ID may be another process's
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return last_os_error();
  if (r == 0) return std::optional<ChildExit>{};
  pid_ = -1;
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  return std::optional<ChildExit>(child_exit_from_status(status));
}

void RunningChild::wait_for_end(std::chrono::milliseconds limit) const {
  if (pid_ <= 0) return;
  // The pidfd becomes readable when the child ends; without one, the full interval is slept.
  if (pidfd_ >= 0) {
    struct pollfd p {};
    p.fd = pidfd_;
    p.events = POLLIN;
    // Both a time-out (0) and an ended child (1) return here. A signal can also cut the wait
    // short, so the caller must check with `try_wait`.
    if (::poll(&p, 1, static_cast<int>(limit.count())) >= 0 || errno == EINTR) return;
  }
  std::this_thread::sleep_for(limit);
}

// Blocks first without reaping, so that the child is unwatched while its ID is still valid, then
// collects the status.
Result<ChildExit> RunningChild::wait() {
  if (pid_ <= 0) return Error("the child was already waited for");
  (void)has_ended(pid_, 0);
  unwatch_child(pid_);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return last_os_error();
  }
  pid_ = -1;
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  return child_exit_from_status(status);
}

namespace {

Result<UniqueFd> open_null() { return open_file("/dev/null", O_RDWR); }

// A pipe whose two ends close themselves.
Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return last_os_error();
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return ok_status();
}

}  // namespace

// Reads both streams as they fill, so the child can't stall on a full pipe while we wait for the
// other. `on_output` sees everything gathered so far after each chunk, before `exit` is set. An
// early return kills and reaps the child through its destructor.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 const std::function<void(const CapturedRun&)>& on_output) {
  TRY_ASSIGN(UniqueFd null_in, open_null());
  UniqueFd out_read, out_write, err_read, err_write;
  TRY(make_pipe(out_read, out_write));
  TRY(make_pipe(err_read, err_write));

  TRY_ASSIGN(RunningChild child, RunningChild::start(program, args, null_in.get(), out_write.get(), err_write.get()));
  // Our write ends must be closed, or the pipes would never report their end and the loop below
  // would not finish.
  out_write.reset();
  err_write.reset();

  CapturedRun run;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_streams = 2;
  char buf[65536];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        if (on_output) on_output(run);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // `poll` skips negative descriptors. If standard output ends first, `open_streams` drops
        // from 2 to 1 and standard error is still read.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  TRY_ASSIGN(run.exit, child.wait());
  return run;
}

// The child writes straight to the given descriptors, so there is nothing to read here; they stay
// open for the caller.
Result<ChildExit> run_to_descriptors(const std::string& program, const std::vector<std::string>& args, int out_fd,
                                     int err_fd) {
  TRY_ASSIGN(UniqueFd null_in, open_null());
  TRY_ASSIGN(RunningChild child, RunningChild::start(program, args, null_in.get(), out_fd, err_fd));
  return child.wait();
}

// With PATH "/usr/bin:bin:/opt/x/" and the name "tool" this tries "/usr/bin/tool", skips "bin" and
// tries "/opt/x/tool"; the first match wins. Empty and relative entries are passed over, so the
// result doesn't depend on the working directory.
std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate = std::string(entry);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st {};
      // The regular-file test is needed because directories can pass the X_OK check too.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Resolves the kernel's link to the running program, so it depends on neither `argv[0]` nor PATH,
// but needs `/proc` mounted.
Result<std::string> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("locate the running executable: " + os_error_text(ec.value()));
  return exe.string();
}

}  // namespace tandrel
