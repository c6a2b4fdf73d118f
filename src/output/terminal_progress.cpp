#include "output/terminal_progress.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/progress.hpp"
#include "common/temporary.hpp"
#include "output/progress_line.hpp"

namespace tandrel {

namespace {

// The line on screen, for notices and for the interrupt handler.
std::atomic<ProgressLine*> g_line{nullptr};
// The thread writing the line now (0: none), so that the interrupt handler can let a write under
// way on another thread finish before it clears the line, and no line is drawn after that.
std::atomic<pid_t> g_writer{0};
std::atomic<bool> g_interrupted{false};

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // progress is a courtesy: a terminal that fails it fails nothing else
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_line(std::string_view bytes) {
  const pid_t self = ::gettid();
  for (pid_t none = 0; !g_writer.compare_exchange_weak(none, self, std::memory_order_acquire); none = 0) {
    ::sched_yield();
  }
  if (!g_interrupted.load(std::memory_order_acquire)) write_stderr(bytes);
  g_writer.store(0, std::memory_order_release);
}

std::size_t stderr_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// How long work runs before it shows. Tests that watch the line set TANDREL_PROGRESS_DELAY_MS (0
// shows work as soon as it begins), so what they see does not depend on how fast the machine is.
std::chrono::milliseconds start_delay() {
  const ProgressTiming defaults;
  const char* text = std::getenv("TANDREL_PROGRESS_DELAY_MS");
  if (text == nullptr) return defaults.delay;
  const std::string_view digits(text);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 60'000) return defaults.delay;
  return std::chrono::milliseconds(value);
}

// Run by the handler that removes the temporaries when a signal ends the program, before the
// signal does so with its default action. Plain system calls only: no line is drawn any more, one
// being written on another thread is let finish (for a moment at most: a terminal that blocks it
// does not block the interrupt), and the line is cleared.
void clear_line_on_interrupt(int signal) {
  if (signal != SIGINT) return;
  g_interrupted.store(true, std::memory_order_release);
  const pid_t self = ::gettid();
  for (int i = 0; i < 10'000; ++i) {
    const pid_t writer = g_writer.load(std::memory_order_acquire);
    if (writer == 0 || writer == self) break;
    ::sched_yield();
  }
  const ProgressLine* line = g_line.load(std::memory_order_acquire);
  if (line != nullptr && line->shown()) {
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kProgressClear.data(), kProgressClear.size());
  }
}

}  // namespace

bool progress_wanted(int out_fd, int err_fd, const char* term, bool json_result) {
  if (::isatty(err_fd) != 1) return false;
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return false;
  if (json_result) {
    struct stat out {
    }, err{};
    if (::fstat(out_fd, &out) == 0 && ::fstat(err_fd, &err) == 0 && out.st_dev == err.st_dev &&
        out.st_ino == err.st_ino) {
      return false;
    }
  }
  return true;
}

// The line as the process's sink, with the thread that keeps it moving while work reports
// nothing, started when the first work begins (most commands never start one).
struct TerminalProgress::Running final : ProgressSink {
  ProgressLine line{system_clock(), ProgressTerminal{write_line, stderr_columns}, ProgressTiming{start_delay()}};
  std::optional<ScopedProgressSink> installed;
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::once_flag started;
  std::thread ticker;

  std::uint64_t begin(std::string_view title) override {
    std::call_once(started, [this] { ticker = std::thread([this] { run_ticker(); }); });
    return line.begin(title);
  }
  void update(std::uint64_t work, const ProgressUpdate& update) override { line.update(work, update); }
  void end(std::uint64_t work) override { line.end(work); }

  void run_ticker() {
    // Signals go to the threads doing the work, never to this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu);
    while (!stopping) {
      wake.wait_for(lock, ProgressTiming{}.interval);
      if (stopping) break;
      lock.unlock();
      line.tick();
      lock.lock();
    }
  }
};

TerminalProgress::TerminalProgress(bool json_result) {
  if (!progress_wanted(STDOUT_FILENO, STDERR_FILENO, std::getenv("TERM"), json_result)) return;
  running_ = std::make_unique<Running>();
  Running& r = *running_;
  r.installed.emplace(r);
  g_line.store(&r.line, std::memory_order_release);
  set_termination_hook(clear_line_on_interrupt);
  install_temporary_cleanup();
}

TerminalProgress::~TerminalProgress() {
  if (!running_) return;
  Running& r = *running_;
  r.installed.reset();
  {
    std::lock_guard lock(r.mu);
    r.stopping = true;
  }
  r.wake.notify_all();
  if (r.ticker.joinable()) r.ticker.join();
  set_termination_hook(nullptr);
  g_line.store(nullptr, std::memory_order_release);
}

void print_around_progress(const std::function<void()>& print) {
  ProgressLine* line = g_line.load(std::memory_order_acquire);
  if (line == nullptr) {
    print();
    return;
  }
  line->around(print);
}

}  // namespace tandrel
