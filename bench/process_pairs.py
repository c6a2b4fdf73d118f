"""Whole-process measurements for the comparison benchmarks: wall time, CPU time (user + system)
and peak resident memory of child processes, taken in interleaved pairs (ours, then the peer, then
the other way round) so that a busy machine slows both sides alike, and summarised by medians.

    ours = Job([[cli, "--version"]])
    peer = Job([["/usr/bin/git", "--version"]])
    a, b = interleaved_pairs(ours, peer, pairs=50)
    print_comparison("--version", a, b, wall_goal=1.5)
"""
import os
import statistics
import time


class Sample:
    def __init__(self, wall, cpu, rss_mib):
        self.wall, self.cpu, self.rss_mib = wall, cpu, rss_mib


class Job:
    """One or more commands run one after another; the job's sample is their total wall and CPU
    time and the largest peak memory among them. `before` runs first and is not measured."""

    def __init__(self, commands, env=None, cwd=None, before=None):
        self.commands, self.env, self.cwd, self.before = commands, env, cwd, before

    def run(self):
        if self.before:
            self.before()
        wall = cpu = rss = 0.0
        for argv in self.commands:
            sample = run_once(argv, self.env, self.cwd)
            wall += sample.wall
            cpu += sample.cpu
            rss = max(rss, sample.rss_mib)
        return Sample(wall, cpu, rss)


def run_once(argv, env=None, cwd=None, expect_status=0):
    """Runs `argv` with standard output and error on /dev/null and measures it."""
    env = os.environ.copy() if env is None else env
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            try:
                if cwd:
                    os.chdir(cwd)
                os.dup2(devnull, 1)
                os.dup2(devnull, 2)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.close(devnull)
    code = os.waitstatus_to_exitcode(status)
    if expect_status is not None and code != expect_status:
        raise SystemExit("exit status %d (expected %d): %s" % (code, expect_status, " ".join(argv)))
    return Sample(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0)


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
