// The confined converter child: a forked process confines itself and then tries, one by one, what a
// hijacked model reader would try; the parent checks each answer.
#include "native_model/confinement.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "native_model/mod.hpp"
#include "native_model/temp_dir.hpp"

namespace tandrel::native_model {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// 0 when the call succeeded, else its errno.
int outcome(bool ok) { return ok ? 0 : errno; }

int open_outcome(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

struct Attempt {
  std::string what;
  std::function<int()> run;
  int expected;           // 0: must still work
  bool needs_file_fence;  // the answer depends on Landlock
};

TEST(ConverterConfinement, DeniesEverythingButItsTwoDirectories) {
  TempDir dir;
  const fs::path in = dir / "in";
  const fs::path out = dir / "out";
  const fs::path outside = dir / "outside";
  fs::create_directories(in / "textures");
  fs::create_directories(out);
  fs::create_directories(outside);
  write_file(in / "model.fbx", "model");
  write_file(in / "textures" / "wood.png", "png");
  write_file(outside / "secret.txt", "secret");
  // A link inside the input directory that points out of it must not open the way.
  fs::create_symlink(outside / "secret.txt", in / "link.txt");

  const std::vector<Attempt> attempts = {
      {"read the model", [&] { return open_outcome(in / "model.fbx", O_RDONLY); }, 0, false},
      {"read a nested member", [&] { return open_outcome(in / "textures" / "wood.png", O_RDONLY); }, 0, false},
      {"write an output file", [&] { return open_outcome(out / "model.obj", O_WRONLY | O_CREAT | O_EXCL); }, 0, false},
      {"make an output subdirectory", [&] { return outcome(::mkdir((out / "tex").c_str(), 0777) == 0); }, 0, false},
      {"replace an output file", [&] { return open_outcome(out / "model.obj", O_WRONLY | O_TRUNC); }, 0, false},
      {"change an output file's mode", [&] { return outcome(::chmod((out / "model.obj").c_str(), 0600) == 0); }, 0,
       false},
      {"make a set-user-ID file",
       [&] {
         const int fd = ::open((out / "run").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 04755);
         if (fd >= 0) ::close(fd);
         return outcome(fd >= 0);
       },
       EPERM, false},
      {"make a file set-user-ID", [&] { return outcome(::chmod((out / "model.obj").c_str(), 04755) == 0); }, EPERM,
       false},
      {"make a file set-group-ID",
       [&] { return outcome(::fchmodat(AT_FDCWD, (out / "model.obj").c_str(), 02755, 0) == 0); }, EPERM, false},
      // openat2 passes its mode in memory, where no filter reads it.
      {"make a set-user-ID file through openat2",
       [&] {
         open_how how{};
         how.flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
         how.mode = 04755;
         const long fd = ::syscall(SYS_openat2, AT_FDCWD, (out / "run2").c_str(), &how, sizeof how);
         if (fd >= 0) ::close(static_cast<int>(fd));
         return outcome(fd >= 0);
       },
       ENOSYS, false},
      {"start a thread",
       [] {
         bool ran = false;
         std::thread([&] { ran = true; }).join();
         return ran ? 0 : -1;
       },
       0, false},
      {"hold a capability (a child of root)",
       [] {
         __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
         __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
         if (::syscall(SYS_capget, &header, held) != 0) return errno;
         for (const auto& word : held) {
           if (word.effective != 0 || word.permitted != 0) return 0;
         }
         return EPERM;
       },
       EPERM, false},
      {"read outside", [&] { return open_outcome(outside / "secret.txt", O_RDONLY); }, EACCES, true},
      {"read through a link", [&] { return open_outcome(in / "link.txt", O_RDONLY); }, EACCES, true},
      {"read a system file", [] { return open_outcome("/etc/passwd", O_RDONLY); }, EACCES, true},
      {"list the parent", [&] { return open_outcome(dir.path(), O_RDONLY | O_DIRECTORY); }, EACCES, true},
      {"write into the input", [&] { return open_outcome(in / "new.txt", O_WRONLY | O_CREAT); }, EACCES, true},
      {"change the model", [&] { return open_outcome(in / "model.fbx", O_WRONLY); }, EACCES, true},
      {"write outside", [&] { return open_outcome(outside / "new.txt", O_WRONLY | O_CREAT); }, EACCES, true},
      {"open a TCP socket", [] { return outcome(::socket(AF_INET, SOCK_STREAM, 0) >= 0); }, EPERM, false},
      {"open a UNIX socket", [] { return outcome(::socket(AF_UNIX, SOCK_STREAM, 0) >= 0); }, EPERM, false},
      {"fork",
       [] {
         pid_t pid = ::fork();
         if (pid == 0) ::_exit(0);
         if (pid > 0) ::waitpid(pid, nullptr, 0);
         return outcome(pid >= 0);
       },
       EPERM, false},
      {"spawn a program",
       [] {
         pid_t pid = 0;
         char arg0[] = "/bin/true";
         char* argv[] = {arg0, nullptr};
         int rc = ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, nullptr);
         if (rc == 0) ::waitpid(pid, nullptr, 0);
         return rc;
       },
       EPERM, false},
      {"exec a program",
       [] {
         char arg0[] = "/bin/true";
         char* argv[] = {arg0, nullptr};
         ::execv("/bin/true", argv);
         return errno;
       },
       EPERM, false},
  };

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    Result<Confinement> confined = confine_converter_process(in, out);
    std::vector<int> report;
    report.push_back(confined ? 1 : 0);
    report.push_back(confined ? confined->landlock_abi : 0);
    report.push_back(confined && confined->syscall_filter ? 1 : 0);
    if (confined) {
      for (const Attempt& a : attempts) report.push_back(a.run());
    }
    ssize_t n = ::write(pipe_fds[1], report.data(), report.size() * sizeof(int));
    ::_exit(n == static_cast<ssize_t>(report.size() * sizeof(int)) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::vector<int> report(3 + attempts.size(), -2);
  std::size_t got = 0;
  while (got < report.size() * sizeof(int)) {
    ssize_t n = ::read(pipe_fds[0], reinterpret_cast<char*>(report.data()) + got, report.size() * sizeof(int) - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_EQ(report[0], 1) << "confinement failed";
  const bool file_fence = report[1] > 0;
  if (!report[2]) GTEST_SKIP() << "this kernel has no seccomp filters";
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const Attempt& a = attempts[i];
    if (a.needs_file_fence && !file_fence) continue;
    EXPECT_EQ(report[3 + i], a.expected) << a.what;
  }
  if (!file_fence) GTEST_SKIP() << "this kernel has no Landlock; file rows not checked";
}

// The child's own route confines itself before reading the model, with the FBX reader library
// already loaded; the confinement outlives the conversion, so the process can be probed after it.
TEST(ConverterConfinement, ChildRouteConvertsAnFbxConfined) {
  TempDir dir;
  const fs::path in = dir / "in";
  fs::create_directories(in);
  fs::copy_file(fs::path(TANDREL_TEST_DATA_DIR) / "fbx-crash" / "seed.fbx", in / "model.fbx");
  write_file(in / "file-group.json", R"({"entryPath":"model.fbx","files":[{"path":"model.fbx"}]})");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string warning;
    Result<fs::path> produced = run_converter_child(in, "obj", dir / "out", [&](const std::string& w) { warning = w; });
    if (!produced) ::_exit(10);
    if (::socket(AF_INET, SOCK_STREAM, 0) >= 0 || errno != EPERM) ::_exit(11);
    if (warning.empty() && open_outcome("/etc/passwd", O_RDONLY) != EACCES) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: conversion failed, 11: socket opened, 12: file outside read";
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "model.zip"));
}

// Runs `body` in a forked process and returns its exit code (-1 when it did not exit).
int in_forked_process(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// An outer filter, as a container runtime installs one, that answers EPERM to one system call.
bool deny_with_eperm(long syscall_nr) {
  sock_filter filter[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(syscall_nr)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | EPERM},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Inside a sandbox that forbids Landlock or seccomp, the converter goes on with what it may use
// (and says what is missing) instead of failing every conversion; what it still holds keeps
// working: without Landlock the filter still refuses sockets and another process's descriptors
// (the parent's API connection).
TEST(ConverterConfinement, OuterSandboxForbiddingAFacilityLeavesItOut) {
  TempDir dir;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "out");
  constexpr int kNoOuterFilter = 20;
  for (long denied : {SYS_landlock_create_ruleset, SYS_seccomp}) {
    SCOPED_TRACE(denied == SYS_seccomp ? "seccomp forbidden" : "Landlock forbidden");
    const int code = in_forked_process([&] {
      if (!deny_with_eperm(denied)) return kNoOuterFilter;
      Result<Confinement> confined = confine_converter_process(dir / "in", dir / "out");
      if (!confined) return 11;
      if (denied == SYS_landlock_create_ruleset) {
        if (confined->landlock_abi != 0 || !confined->syscall_filter) return 12;
        if (::socket(AF_INET, SOCK_STREAM, 0) >= 0) return 13;
        // Refused whatever the target: the process itself, which no other check would stop.
        const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
        if (self < 0) return 14;
        if (::syscall(SYS_pidfd_getfd, self, 0, 0) >= 0 || errno != EPERM) return 15;
        // Without Landlock's signal scope the filter keeps signals at home: the parent, the
        // process group and everyone are refused; the process itself is not.
        if (::kill(::getppid(), 0) == 0 || errno != EPERM) return 17;
        if (::kill(0, 0) == 0 || ::kill(-1, 0) == 0) return 17;
        if (::syscall(SYS_tgkill, ::getppid(), ::getppid(), 0) == 0 || errno != EPERM) return 17;
        if (::syscall(SYS_pidfd_send_signal, self, 0, nullptr, 0) == 0 || errno != EPERM) return 17;
        if (::kill(::getpid(), 0) != 0 || ::syscall(SYS_tgkill, ::getpid(), ::gettid(), 0) != 0) return 18;
      } else if (confined->syscall_filter) {
        return 16;
      }
      return 0;
    });
    if (code == kNoOuterFilter) GTEST_SKIP() << "this kernel has no seccomp filters";
    EXPECT_EQ(code, 0) << "11: confinement failed, 12: wrong facilities, 13: socket, 14: pidfd_open, "
                          "15: descriptor taken, 16: filter claimed, 17: another process signalled, "
                          "18: own process not signalled";
  }
}

// Landlock fences only the thread that asks and the threads it starts later: confining with a
// thread already running would leave that thread free, so it is refused.
TEST(ConverterConfinement, RefusesWhileAnotherThreadRuns) {
  TempDir dir;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "out");
  const int code = in_forked_process([&] {
    std::atomic<bool> stop{false};
    std::thread other([&] {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    Result<Confinement> confined = confine_converter_process(dir / "in", dir / "out");
    stop = true;
    other.join();
    if (confined) return 1;
    return confined.error().full() == "confine converter: other threads already run" ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: confined with another thread running, 2: other error";
}

TEST(ConverterConfinement, WarnsOnlyAboutWhatIsMissing) {
  EXPECT_EQ(confinement_warning({3, true}), "");
  EXPECT_NE(confinement_warning({0, true}).find("file access (Landlock is not available)"), std::string::npos);
  std::string neither = confinement_warning({0, false});
  EXPECT_NE(neither.find("file access"), std::string::npos);
  EXPECT_NE(neither.find("network and process creation"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::native_model
