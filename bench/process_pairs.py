"""Whole-process measurements for the comparison benchmarks: wall time, CPU time (user + system)
and peak resident memory of child processes, taken in interleaved pairs (ours, then the peer, then
the other way round) so that a busy machine slows both sides alike, and summarised by medians.

    ours = Job([[cli, "--version"]])
    peer = Job([["/usr/bin/git", "--version"]])
    a, b = interleaved_pairs(ours, peer, pairs=50)
    print_comparison("--version", a, b, wall_goal=1.5)
"""
import atexit
import os
import shutil
import statistics
import subprocess
import tempfile


class Sample:
    def __init__(self, wall, cpu, rss_mib, user=0.0):
        self.wall, self.cpu, self.rss_mib, self.user = wall, cpu, rss_mib, user


class Job:
    """One or more commands run one after another; the job's sample is their total wall and CPU
    time and the largest peak memory among them. `before` runs first and is not measured."""

    def __init__(self, commands, env=None, cwd=None, before=None, expect_status=0, stderr=None):
        self.commands, self.env, self.cwd, self.before = commands, env, cwd, before
        self.expect_status, self.stderr = expect_status, stderr

    def run(self):
        if self.before:
            self.before()
        wall = cpu = rss = user = 0.0
        for argv in self.commands:
            sample = run_once(argv, self.env, self.cwd, self.expect_status, self.stderr)
            wall += sample.wall
            cpu += sample.cpu
            rss = max(rss, sample.rss_mib)
            user += sample.user
        return Sample(wall, cpu, rss, user)


# A child forked from this interpreter counts the interpreter's own resident memory in its peak
# (the kernel keeps the peak across exec), so every command is started by this small launcher,
# whose children start from its own few hundred kilobytes (the `cc` of the build compiles it). It also takes the wall time closest to
# the command: from fork to the end of the wait.
LAUNCHER_SOURCE = r"""
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  struct timespec start, end;
  struct rusage usage;
  int status = 0;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) return 125;
  clock_gettime(CLOCK_MONOTONIC, &end);
  FILE* out = fopen(argv[1], "w");
  if (!out) return 125;
  fprintf(out, "%.9f %.6f %ld %d %.6f\n", (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9,
          usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
          usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6);
  return fclose(out) == 0 ? 0 : 125;
}
"""
_launcher = None  # (program, result file), built on first use


def launcher():
    global _launcher
    if _launcher is None:
        where = tempfile.mkdtemp(prefix="tandrel-bench-launcher-")
        atexit.register(shutil.rmtree, where, True)
        source = os.path.join(where, "launch.c")
        with open(source, "w") as f:
            f.write(LAUNCHER_SOURCE)
        program = os.path.join(where, "launch")
        subprocess.run(["cc", "-O2", "-o", program, source], check=True)
        _launcher = (program, os.path.join(where, "result"))
    return _launcher


def run_once(argv, env=None, cwd=None, expect_status=0, stderr=None, stdout=None):
    """Runs `argv` with standard output and error on /dev/null (each on the open descriptor
    `stdout` or `stderr` when given) and measures it."""
    env = os.environ.copy() if env is None else env
    tool, result = launcher()
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        pid = os.fork()
        if pid == 0:
            try:
                if cwd:
                    os.chdir(cwd)
                os.dup2(devnull if stdout is None else stdout, 1)
                os.dup2(devnull if stderr is None else stderr, 2)
                os.execve(tool, [tool, result] + list(argv), env)
            finally:
                os._exit(127)
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("could not run: " + " ".join(argv))
    with open(result) as f:
        wall, cpu, rss_kib, code, user = f.read().split()
    code = int(code)
    if expect_status is not None and code != expect_status:
        raise SystemExit("exit status %d (expected %d): %s" % (code, expect_status, " ".join(argv)))
    return Sample(float(wall), float(cpu), int(rss_kib) / 1024.0, float(user))


def interleaved_pairs(ours, peer, pairs):
    """Runs both jobs `pairs` times, alternating which goes first; returns both sample lists."""
    a, b = [], []
    for i in range(pairs):
        if i % 2 == 0:
            a.append(ours.run())
            b.append(peer.run())
        else:
            b.append(peer.run())
            a.append(ours.run())
    return a, b


def median(samples, field):
    return statistics.median(getattr(s, field) for s in samples)


def load_average():
    try:
        return "load average %.2f %.2f %.2f on %d CPUs" % (*os.getloadavg(), os.cpu_count())
    except OSError:
        return "load average unknown"


def print_comparison(title, ours, peer, wall_goal=None, ours_name="tandrel-cli", peer_name="peer"):
    """Medians of both sides and our ratio to the peer; the wall ratio is checked against the goal.
    Also prints the median of the per-pair wall ratios, which is less sensitive to drifting load."""
    print("%s (%d interleaved pairs, medians; %s)" % (title, len(ours), load_average()))
    print("  %-14s %12s %12s %12s" % ("", "wall s", "CPU s", "peak MiB"))
    for name, s in ((ours_name, ours), (peer_name, peer)):
        print("  %-14s %12.4f %12.4f %12.1f" % (name, median(s, "wall"), median(s, "cpu"), median(s, "rss_mib")))
    ratios = {f: median(ours, f) / max(median(peer, f), 1e-9) for f in ("wall", "cpu", "rss_mib")}
    pair_wall = statistics.median(x.wall / max(y.wall, 1e-9) for x, y in zip(ours, peer))
    verdict = ""
    if wall_goal is not None:
        verdict = "  (goal <= %.2f: %s)" % (wall_goal, "ok" if ratios["wall"] <= wall_goal else "MISSED")
    print("  ratio %-8s wall %.2f, CPU %.2f, memory %.2f; median pair wall ratio %.2f%s"
          % ("", ratios["wall"], ratios["cpu"], ratios["rss_mib"], pair_wall, verdict))
    return ratios
