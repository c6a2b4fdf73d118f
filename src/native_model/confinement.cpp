#include "native_model/confinement.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

namespace tandrel::native_model {

namespace fs = std::filesystem;

namespace {

// ---- Landlock -----------------------------------------------------------------------------------
// Declared here rather than taken from <linux/landlock.h>: the system headers stop at ABI 2, and
// the rights of later ABIs (truncation, device ioctl, TCP, scopes) must be handled to be denied.

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

constexpr std::uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

constexpr std::uint64_t kFsWriteFile = 1ull << 1;
constexpr std::uint64_t kFsReadFile = 1ull << 2;
constexpr std::uint64_t kFsReadDir = 1ull << 3;
constexpr std::uint64_t kFsRemoveDir = 1ull << 4;
constexpr std::uint64_t kFsRemoveFile = 1ull << 5;
constexpr std::uint64_t kFsMakeDir = 1ull << 7;
constexpr std::uint64_t kFsMakeReg = 1ull << 8;
constexpr std::uint64_t kFsTruncate = 1ull << 14;  // ABI 3
constexpr std::uint64_t kNetBindTcp = 1ull << 0;
constexpr std::uint64_t kNetConnectTcp = 1ull << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr std::uint64_t kScopeSignal = 1ull << 1;

// Every file-system right the ABI knows, so each one not granted below is denied.
std::uint64_t handled_fs_rights(int abi) {
  std::uint64_t rights = (1ull << 13) - 1;  // ABI 1: execute .. make symlink
  if (abi >= 2) rights |= 1ull << 13;       // refer (links and renames across directories)
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= 1ull << 15;  // ioctl on devices
  return rights;
}

Status allow_beneath(int ruleset, const fs::path& dir, std::uint64_t rights) {
  TRY_ASSIGN(UniqueFd fd, open_file(dir, O_PATH | O_DIRECTORY).context("open " + dir.string()));
  PathBeneathAttr rule{rights, fd.get()};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) {
    return last_os_error().context("allow " + dir.string());
  }
  return {};
}

// The Landlock ABI in force after the call, 0 when the kernel has none.
Result<int> fence_files(const fs::path& read_root, const fs::path& write_root) {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (abi < 0) {
    // The version query is never refused by Landlock itself: EPERM comes from a container's or
    // service manager's own system-call filter, which leaves this process without Landlock just
    // as an old kernel does.
    if (errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) return 0;
    return last_os_error();
  }
  const auto version = static_cast<int>(abi);
  RulesetAttr attr{handled_fs_rights(version), 0, 0};
  std::size_t attr_size = sizeof attr.handled_access_fs;
  if (version >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    attr_size = offsetof(RulesetAttr, scoped);
  }
  if (version >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    attr_size = sizeof attr;
  }
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0)));
  if (ruleset.get() < 0) return last_os_error();

  const std::uint64_t read = kFsReadFile | kFsReadDir;
  const std::uint64_t write =
      read | kFsWriteFile | kFsRemoveDir | kFsRemoveFile | kFsMakeDir | kFsMakeReg | (version >= 3 ? kFsTruncate : 0);
  TRY(allow_beneath(ruleset.get(), read_root, read));
  TRY(allow_beneath(ruleset.get(), write_root, write));
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return last_os_error();
  return version;
}

// ---- seccomp ------------------------------------------------------------------------------------
// A deny list: the readers need ordinary memory, file and thread calls whose exact set differs
// between library versions, while what a hijacked reader would need to do harm beyond its files
// is short and stable.

#if defined(__x86_64__)

constexpr std::uint32_t kDeniedSyscalls[] = {
    // network
    SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_listen, SYS_accept, SYS_accept4,
    // new processes and programs (clone is checked on its flags below)
    SYS_fork, SYS_vfork, SYS_execve, SYS_execveat,
    // other processes' memory and descriptors (pidfd_getfd would hand over the parent's API
    // connection, a socket made without socket())
    SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_pidfd_getfd,
    // io_uring can open sockets and files without passing the calls above
    SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register,
    // namespaces, mounts and kernel facilities a converter never needs
    SYS_unshare, SYS_setns, SYS_mount, SYS_umount2, SYS_pivot_root, SYS_chroot, SYS_bpf, SYS_perf_event_open,
    SYS_userfaultfd, SYS_keyctl, SYS_add_key, SYS_request_key, SYS_open_by_handle_at, SYS_init_module, SYS_finit_module,
    SYS_delete_module, SYS_kexec_load, SYS_kexec_file_load, SYS_reboot, SYS_swapon, SYS_swapoff};

constexpr std::uint32_t kX32SyscallBit = 0x40000000;
constexpr std::uint32_t kSysOpenat2 = 437;    // not in every system's headers
constexpr std::uint32_t kSysFchmodat2 = 452;  // Linux 6.6

// The calls that give a file its mode, and which argument holds it.
struct ModeCall {
  std::uint32_t nr;
  std::uint32_t mode_arg;
};
constexpr ModeCall kModeCalls[] = {{SYS_open, 2},    {SYS_openat, 3},   {SYS_creat, 1},    {SYS_mkdir, 1},
                                   {SYS_mkdirat, 2}, {SYS_mknod, 1},    {SYS_mknodat, 2},  {SYS_chmod, 1},
                                   {SYS_fchmod, 1},  {SYS_fchmodat, 2}, {kSysFchmodat2, 2}};

sock_filter statement(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return sock_filter{code, if_true, if_false, k};
}

// Calls that signal another process, and which argument names it: only the converter itself may
// be named (the C library's abort and raise, the sanitizers and the worker threads signal only
// their own process). Landlock scopes signals only from ABI 6 on.
constexpr std::uint32_t kSignalCallsNamingAProcess[] = {SYS_kill, SYS_tgkill, SYS_rt_sigqueueinfo,
                                                        SYS_rt_tgsigqueueinfo};

std::vector<sock_filter> converter_filter(std::uint32_t own_pid) {
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
  std::vector<sock_filter> f;
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  // The x32 numbers reach the same kernel calls under other numbers.
  f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, kX32SyscallBit, 0, 1));
  f.push_back(statement(BPF_RET | BPF_K, kDeny));
  // clone3 passes its flags in memory, out of the filter's sight: ENOSYS makes the C library fall
  // back to clone, whose flags can be read.
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  // openat2 likewise hides its mode; the C library's open never uses it.
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kSysOpenat2, 0, 1));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  for (std::uint32_t nr : kDeniedSyscalls) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    f.push_back(statement(BPF_RET | BPF_K, kDeny));
  }
  // A set-user-ID or set-group-ID file left in the output would run with the user's rights for
  // whoever starts it, escaping the fence; no writer makes one, so such a mode is refused. (The
  // mode is the argument's low word, which the kernel reads as a 32-bit mode.)
  for (const ModeCall& call : kModeCalls) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, call.nr, 0, 4));
    f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                                                               call.mode_arg * sizeof(std::uint64_t))));
    f.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, S_ISUID | S_ISGID, 0, 1));
    f.push_back(statement(BPF_RET | BPF_K, kDeny));
    f.push_back(statement(BPF_RET | BPF_K, kAllow));
  }
  // Signals: to this process only. tkill names a thread of any process and pidfd_send_signal a
  // descriptor, out of the filter's sight; the C library signals itself through tgkill.
  for (std::uint32_t nr : kSignalCallsNamingAProcess) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4));
    f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, own_pid, 1, 0));
    f.push_back(statement(BPF_RET | BPF_K, kDeny));
    f.push_back(statement(BPF_RET | BPF_K, kAllow));
  }
  for (std::uint32_t nr : {std::uint32_t{SYS_tkill}, std::uint32_t{SYS_pidfd_send_signal}}) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    f.push_back(statement(BPF_RET | BPF_K, kDeny));
  }
  // clone: threads only (CLONE_THREAD set), never a new process.
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3));
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
  f.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0));
  f.push_back(statement(BPF_RET | BPF_K, kDeny));
  f.push_back(statement(BPF_RET | BPF_K, kAllow));
  return f;
}

// False when the kernel has no seccomp filters.
Result<bool> filter_syscalls() {
  std::vector<sock_filter> filter = converter_filter(static_cast<std::uint32_t>(::getpid()));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
    // With no_new_privs set the call itself never answers EPERM; an outer filter that forbids it
    // does, and leaves this process without filters of its own.
    if (errno == ENOSYS || errno == EINVAL || errno == EPERM) return false;
    return last_os_error();
  }
  return true;
}

#else

Result<bool> filter_syscalls() { return false; }

#endif

// A converter started by root would keep root's privileges inside the fence (raw I/O ports, the
// system clock, controls of devices and of the network stack), which no model reader needs: every
// capability is given up. An unprivileged process has none and makes no call.
Status drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, held) != 0) return last_os_error();
  bool any = false;
  for (const auto& word : held) any = any || word.effective != 0 || word.permitted != 0 || word.inheritable != 0;
  if (!any) return {};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return last_os_error();
  return {};
}

// Landlock fences the calling thread and the threads it starts afterwards, never one already
// running, which would go on reading and writing anywhere: the converter's workers must start
// after the confinement. Without /proc the threads cannot be counted and none is assumed.
Status check_no_other_threads() {
  std::error_code ec;
  std::size_t threads = 0;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++threads;
  if (threads > 1) return Error("other threads already run");
  return {};
}

}  // namespace

// Present only in a sanitizer build.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

Result<Confinement> confine_converter_process(const fs::path& read_root, const fs::path& write_root) {
  // LeakSanitizer's end-of-process check stops the threads through ptrace, which the filter below
  // forbids, and would fail the conversion: in a sanitizer build the check runs now, before the
  // model is read, and not again at exit.
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  TRY(check_no_other_threads().context("confine converter"));
  // Both facilities need it unprivileged; it also keeps set-user-ID programs from gaining rights.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return last_os_error().context("confine converter");
  TRY(drop_capabilities().context("confine converter privileges"));
  Confinement done;
  TRY_ASSIGN(done.landlock_abi, fence_files(read_root, write_root).context("confine converter files"));
  TRY_ASSIGN(done.syscall_filter, filter_syscalls().context("confine converter system calls"));
  return done;
}

std::string confinement_warning(const Confinement& confinement) {
  if (confinement.landlock_abi > 0 && confinement.syscall_filter) return "";
  std::string missing;
  if (confinement.landlock_abi == 0) missing = "file access (Landlock is not available)";
  if (!confinement.syscall_filter) {
    if (!missing.empty()) missing += " and ";
    missing += "network and process creation (seccomp filters are not available)";
  }
  return "the model reader runs without confinement of " + missing;
}

}  // namespace tandrel::native_model
