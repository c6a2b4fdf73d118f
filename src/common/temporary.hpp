// Temporaries: files and directories that exist only while a command works (staged outputs,
// downloads in progress, conversion work directories). One rule covers them all:
//
// - a temporary's name is a fixed prefix, a fresh UUID and a fixed suffix (TempName), so a later
//   run can tell the temporaries of one kind from everything else in a directory;
// - while it exists it is registered, and the registry removes what is left when the program
//   ends by SIGINT, SIGTERM, SIGHUP or SIGPIPE (before the signal ends it, so the exit status
//   still tells the signal) or leaves main without its owners' destructors;
// - its writer holds an flock on it for as long as it lives, so a run that creates a temporary
//   of the same kind in the same directory removes those whose writer is gone (killed, or the
//   machine lost power) and never one of a run still going.
//
// Staging that a receipt names for a later resume is not a temporary and is kept out of this.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace tandrel {

// How the temporaries of one kind are named: prefix + UUID version 4 + suffix.
class TempName {
 public:
  // A name the caller chose whole: used as it is, never recognised by a sweep.
  TempName(std::string exact) : prefix_(std::move(exact)), generated_(false) {}  // NOLINT: implicit
  TempName(const char* exact) : TempName(std::string(exact)) {}                  // NOLINT: implicit
  static TempName of_kind(std::string prefix, std::string suffix) {
    return TempName(std::move(prefix), std::move(suffix));
  }
  // "." + name + "." + UUID + ".tmp": the staging of the output `name` beside it.
  static TempName beside(std::string_view name);

  // A fresh name of this kind.
  std::string make() const;
  // Whether `name` is one this kind makes.
  bool matches(std::string_view name) const;
  // Whether names of this kind carry a UUID (and so can be swept).
  bool generated() const { return generated_; }

 private:
  TempName(std::string prefix, std::string suffix)
      : prefix_(std::move(prefix)), suffix_(std::move(suffix)), generated_(true) {}
  std::string prefix_;
  std::string suffix_;
  bool generated_;
};

// Registers a temporary for removal at a signal or at exit while the object lives. `dir` is an
// open directory that outlives the registration, or AT_FDCWD with any path (made absolute here,
// so a later change of the working directory does not matter). Dropping the registration or
// calling forget() only unregisters; the owner removes the temporary (or has renamed it away).
class RegisteredTemporary {
 public:
  enum class Type { file, directory };
  RegisteredTemporary() = default;
  RegisteredTemporary(int dir, const std::filesystem::path& name, Type type);
  RegisteredTemporary(RegisteredTemporary&& other) noexcept;
  RegisteredTemporary& operator=(RegisteredTemporary&& other) noexcept;
  RegisteredTemporary(const RegisteredTemporary&) = delete;
  RegisteredTemporary& operator=(const RegisteredTemporary&) = delete;
  ~RegisteredTemporary() { forget(); }

  void forget() noexcept;

 private:
  void* slot_ = nullptr;
};

// A temporary directory owned by a scope: made under a fresh name of its kind (after the
// abandoned ones of that kind in the same parent are removed), locked and registered, and
// removed with all it holds when dropped, unless kept.
class TemporaryDirectory {
 public:
  // `parent` "" is the working directory. Failures give the bare error of the mkdir; `tried`,
  // when given, receives the path it was made at.
  static Result<TemporaryDirectory> create(const std::filesystem::path& parent, const TempName& kind,
                                           mode_t mode = 0700, std::filesystem::path* tried = nullptr);
  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() { remove_now(); }

  const std::filesystem::path& path() const { return path_; }
  // No longer a temporary (renamed into place, or handed to a caller that keeps it).
  void keep();
  // Removes the directory and all it holds now (errors ignored).
  void remove_now();

 private:
  TemporaryDirectory(std::filesystem::path path, UniqueFd lock, RegisteredTemporary registered);
  std::filesystem::path path_;  // empty once kept or removed
  UniqueFd lock_;
  RegisteredTemporary registered_;
};

// Holds `fd` (open on the temporary `name` in `dir`, just created) locked for as long as the
// descriptor, or one duplicated from it, stays open. False when a sweep removed the name between
// its creation and the lock: the caller then makes a temporary under a new name.
bool lock_new_temporary(int fd, int dir, const char* name);

// Removes the temporaries of `kind` in the directory `path` (resolved against `dir`, AT_FDCWD or
// an open directory) whose writer is gone: owned by this user, and their lock can be taken.
// Errors are ignored.
void remove_abandoned_temporaries(int dir, const std::filesystem::path& path, const TempName& kind);

// Removes a file, or a directory with all it holds, without following links; true when nothing
// is left. Only system calls, no allocation: also used while a signal ends the program.
bool remove_tree_at(int dir, const char* name) noexcept;

// Removes every registered temporary now and forgets it. Async-signal-safe.
void remove_registered_temporaries() noexcept;

// Kills and reaps a child that could still write into a temporary before they are removed at a
// signal, so nothing reappears in them afterwards. Async-signal-safe.
void watch_child(pid_t pid) noexcept;
void unwatch_child(pid_t pid) noexcept;

// While it lives, a terminating signal waits: blocked on this thread, and a handler running on
// another thread waits for it (a moment at most). For a few renames that must happen together.
class HeldBackSignals {
 public:
  HeldBackSignals();
  ~HeldBackSignals();
  HeldBackSignals(const HeldBackSignals&) = delete;
  HeldBackSignals& operator=(const HeldBackSignals&) = delete;

 private:
  sigset_t previous_;
};

// Runs first when a terminating signal ends the program (async-signal-safe code only), for the
// front end's terminal state; nullptr for none.
using TerminationHook = void (*)(int signal);
void set_termination_hook(TerminationHook hook) noexcept;

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGPIPE (each left alone when ignored, as
// a program started under nohup expects) and the removal at exit. Repeated calls do nothing.
void install_temporary_cleanup();

}  // namespace tandrel
