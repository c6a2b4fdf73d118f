#include "common/temporary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/hash.hpp"
#include "common/os_error.hpp"

namespace tandrel {

namespace fs = std::filesystem;

// ---- names ------------------------------------------------------------------------------------

namespace {

constexpr std::size_t kUuidLength = 36;

bool is_uuid_v4(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace

TempName TempName::beside(std::string_view name) { return of_kind("." + std::string(name) + ".", ".tmp"); }

std::string TempName::make() const { return generated_ ? prefix_ + uuid_v4() + suffix_ : prefix_; }

bool TempName::matches(std::string_view name) const {
  if (!generated_ || name.size() != prefix_.size() + kUuidLength + suffix_.size()) return false;
  return name.starts_with(prefix_) && name.ends_with(suffix_) && is_uuid_v4(name.substr(prefix_.size(), kUuidLength));
}

// ---- removal without allocation ---------------------------------------------------------------

namespace {

// The record getdents64 fills (the C library's struct dirent64 needs _LARGEFILE64_SOURCE).
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Deep enough for any tree the program writes; a deeper one is left for the sweep.
constexpr int kMaxDepth = 48;

bool remove_entry(int dir, const char* name, int depth) noexcept {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth >= kMaxDepth) return false;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  // Entries are removed while the directory is read, so each pass starts again from its
  // beginning, until one finds nothing it can remove.
  for (bool removed = true; removed;) {
    removed = false;
    if (::lseek(fd, 0, SEEK_SET) != 0) break;
    alignas(8) char buffer[2048];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* child = entry->d_name;
        if (child[0] == '.' && (child[1] == '\0' || (child[1] == '.' && child[2] == '\0'))) continue;
        if (remove_entry(fd, child, depth + 1)) removed = true;
      }
    }
  }
  ::close(fd);
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool remove_tree_at(int dir, const char* name) noexcept {
  const int saved = errno;
  const bool gone = remove_entry(dir, name, 0);
  errno = saved;
  return gone;
}

// ---- the registry -----------------------------------------------------------------------------

namespace {

enum SlotState : int {
  kFree = 0,
  kFilling = 1,     // being registered or forgotten by its owner
  kRegistered = 2,  // to be removed at a signal or exit
  kRemoving = 3,    // taken by the removal
  kRemoved = 4,     // removed; the owner frees the name when it forgets it
};

struct Slot {
  std::atomic<int> state{kFree};
  int dir = AT_FDCWD;
  char* name = nullptr;
  bool directory = false;
};

// Slots are never freed, so the signal handler can walk them while other threads register.
struct Block {
  std::array<Slot, 64> slots;
  std::atomic<Block*> next{nullptr};
};

Block g_first_block;
std::mutex g_grow;

Slot* claim_slot() {
  for (Block* block = &g_first_block;;) {
    for (Slot& slot : block->slots) {
      int expected = kFree;
      if (slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) return &slot;
    }
    Block* next = block->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      std::lock_guard lock(g_grow);
      next = block->next.load(std::memory_order_acquire);
      if (next == nullptr) {
        next = new Block;  // lives as long as the process
        block->next.store(next, std::memory_order_release);
      }
    }
    block = next;
  }
}

std::array<std::atomic<pid_t>, 32> g_children{};

std::atomic<TerminationHook> g_hook{nullptr};
std::atomic<int> g_held_back{0};
std::atomic<int> g_ending{0};  // 0: running, 1: a signal's cleanup under way, 2: done

constexpr std::array kSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void stop_children() noexcept {
  for (auto& child : g_children) {
    const pid_t pid = child.exchange(0, std::memory_order_acq_rel);
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  }
}

extern "C" void end_by_signal(int signal) {
  const int saved = errno;
  int expected = 0;
  if (g_ending.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
    for (int i = 0; i < 100'000 && g_held_back.load(std::memory_order_acquire) > 0; ++i) ::sched_yield();
    if (TerminationHook hook = g_hook.load(std::memory_order_acquire)) hook(signal);
    stop_children();
    remove_registered_temporaries();
    g_ending.store(2, std::memory_order_release);
  } else {
    // Another thread is cleaning up: let it finish (for a moment at most) before this signal
    // ends the program.
    for (int i = 0; i < 100'000 && g_ending.load(std::memory_order_acquire) != 2; ++i) ::sched_yield();
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  errno = saved;
  // Blocked while this handler runs: delivered, with its default action, once it returns.
  ::raise(signal);
}

extern "C" void remove_at_exit() { remove_registered_temporaries(); }

}  // namespace

RegisteredTemporary::RegisteredTemporary(int dir, const fs::path& name, Type type) {
  std::string text = name.string();
  if (dir == AT_FDCWD) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(name, ec);
    if (!ec) text = absolute.string();
  }
  Slot* slot = claim_slot();
  slot->dir = dir;
  slot->name = ::strdup(text.c_str());
  slot->directory = type == Type::directory;
  if (slot->name == nullptr) {
    slot->state.store(kFree, std::memory_order_release);
    return;
  }
  slot->state.store(kRegistered, std::memory_order_seq_cst);
  slot_ = slot;
  // A signal is ending the program on another thread, and its removal may have passed this slot:
  // nothing more is made, the end comes in a moment.
  if (g_ending.load(std::memory_order_seq_cst) != 0) {
    for (;;) ::pause();
  }
}

RegisteredTemporary::RegisteredTemporary(RegisteredTemporary&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)) {}

RegisteredTemporary& RegisteredTemporary::operator=(RegisteredTemporary&& other) noexcept {
  if (this != &other) {
    forget();
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

void RegisteredTemporary::forget() noexcept {
  auto* slot = static_cast<Slot*>(std::exchange(slot_, nullptr));
  if (slot == nullptr) return;
  int expected = kRegistered;
  if (!slot->state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) {
    if (expected != kRemoved) return;  // being removed at a signal: the program is ending
    if (!slot->state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) return;
  }
  std::free(slot->name);
  slot->name = nullptr;
  slot->state.store(kFree, std::memory_order_release);
}

void remove_registered_temporaries() noexcept {
  for (Block* block = &g_first_block; block != nullptr; block = block->next.load(std::memory_order_acquire)) {
    for (Slot& slot : block->slots) {
      int expected = kRegistered;
      if (!slot.state.compare_exchange_strong(expected, kRemoving, std::memory_order_seq_cst)) continue;
      if (slot.directory) {
        remove_tree_at(slot.dir, slot.name);
      } else {
        const int saved = errno;
        ::unlinkat(slot.dir, slot.name, 0);
        errno = saved;
      }
      slot.state.store(kRemoved, std::memory_order_release);
    }
  }
}

void watch_child(pid_t pid) noexcept {
  for (auto& child : g_children) {
    pid_t none = 0;
    if (child.compare_exchange_strong(none, pid, std::memory_order_acq_rel)) return;
  }
}

void unwatch_child(pid_t pid) noexcept {
  for (auto& child : g_children) {
    pid_t watched = pid;
    if (child.compare_exchange_strong(watched, 0, std::memory_order_acq_rel)) return;
  }
}

HeldBackSignals::HeldBackSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : kSignals) sigaddset(&held, signal);
  pthread_sigmask(SIG_BLOCK, &held, &previous_);
  g_held_back.fetch_add(1, std::memory_order_acq_rel);
}

HeldBackSignals::~HeldBackSignals() {
  g_held_back.fetch_sub(1, std::memory_order_acq_rel);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void set_termination_hook(TerminationHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

void install_temporary_cleanup() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
      ::sigaction(signal, &action, nullptr);
    }
    std::atexit(remove_at_exit);
  });
}

// ---- locks and sweeps -------------------------------------------------------------------------

bool lock_new_temporary(int fd, int dir, const char* name) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return true;  // a file system without locks: the temporary stays unguarded
  }
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0) return true;
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void remove_abandoned_temporaries(int dir, const fs::path& path, const TempName& kind) {
  if (!kind.generated()) return;
  const int fd = ::openat(dir, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  const uid_t self = ::geteuid();
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (!kind.matches(name)) continue;
    struct stat seen {};
    if (::fstatat(fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || seen.st_uid != self) continue;
    if (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) continue;
    const int held = ::openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (held < 0) continue;
    struct stat opened {};
    // The writer holds its lock from just after it made the name until it is done.
    if (::fstat(held, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino &&
        ::flock(held, LOCK_EX | LOCK_NB) == 0) {
      remove_tree_at(fd, name);
    }
    ::close(held);
  }
  ::closedir(listing);
}

// ---- temporary directories --------------------------------------------------------------------

TemporaryDirectory::TemporaryDirectory(fs::path path, UniqueFd lock, RegisteredTemporary registered)
    : path_(std::move(path)), lock_(std::move(lock)), registered_(std::move(registered)) {}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())),
      lock_(std::move(other.lock_)),
      registered_(std::move(other.registered_)) {}

Result<TemporaryDirectory> TemporaryDirectory::create(const fs::path& parent, const TempName& kind, mode_t mode,
                                                      fs::path* tried) {
  remove_abandoned_temporaries(AT_FDCWD, parent, kind);
  for (;;) {
    const fs::path path = parent.empty() ? fs::path(kind.make()) : parent / kind.make();
    if (tried != nullptr) *tried = path;
    // Registered before it exists (a fresh name is nobody else's), so a signal never finds it
    // made but unknown.
    RegisteredTemporary registered;
    if (kind.generated()) registered = RegisteredTemporary(AT_FDCWD, path, RegisteredTemporary::Type::directory);
    if (::mkdir(path.c_str(), mode) != 0) {
      Error failed = last_os_error();
      registered.forget();
      return failed;
    }
    if (!kind.generated()) registered = RegisteredTemporary(AT_FDCWD, path, RegisteredTemporary::Type::directory);
    UniqueFd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Gone already: another run's sweep took it before it was locked; make another one.
    if (!lock && errno == ENOENT && kind.generated()) continue;
    if (lock && !lock_new_temporary(lock.get(), AT_FDCWD, path.c_str()) && kind.generated()) continue;
    return TemporaryDirectory(path, std::move(lock), std::move(registered));
  }
}

void TemporaryDirectory::keep() {
  path_.clear();
  registered_.forget();
  lock_.reset();
}

void TemporaryDirectory::remove_now() {
  if (path_.empty()) return;
  remove_tree_at(AT_FDCWD, path_.c_str());
  keep();
}

}  // namespace tandrel
