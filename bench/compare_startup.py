#!/usr/bin/env python3
"""Times the start of the program against `git --version`: `tandrel-cli --version`, and
`tandrel-cli projects list` with no session (it reads the package, resolves the configuration
directory, names the environment directory by the SHA-256 of the API URL and fails for want of a
login), each as a whole process.

  bench/compare_startup.py [--cli PATH] [--pairs N]

The packaged binary is copied into a temporary package with an empty configuration directory and
runs with a clean environment. Prints the medians of wall time, CPU time and peak memory over
interleaved pairs and our ratios; the goals are wall ratios of at most 1.2 (--version) and 1.3
(projects list). Not part of the test suite: a benchmark to run by hand.
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_pairs import Job, interleaved_pairs, print_comparison  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GIT = "/usr/bin/git"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", default=os.path.join(ROOT, "build", "package", "bin", "tandrel-cli"))
    parser.add_argument("--pairs", type=int, default=300)
    args = parser.parse_args()
    if not os.path.exists(args.cli):
        raise SystemExit("build first (scripts/run --help): missing " + args.cli)
    if not os.path.exists(GIT):
        raise SystemExit("missing " + GIT)
    work = tempfile.mkdtemp(prefix="tandrel-bench-startup-")
    try:
        run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, work):
    bin_dir = os.path.join(work, "pkg", "bin")
    os.makedirs(bin_dir)
    binary = os.path.join(bin_dir, "tandrel-cli")
    shutil.copy2(args.cli, binary)
    with open(os.path.join(work, "pkg", "environment.json"), "w") as f:
        f.write('{"schemaVersion": 1, "channel": "dev", "apiUrl": "http://127.0.0.1:9/api/v1"}\n')
    for name in ("config", "home"):
        os.makedirs(os.path.join(work, name))
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(work, "home"),
           "TANDREL_CONFIG_DIR": os.path.join(work, "config"), "LANG": "C.UTF-8"}

    git = Job([[GIT, "--version"]], env=env)
    version = Job([[binary, "--version"]], env=env)
    # Fails (status 1) for want of a login, as the command does on a fresh installation.
    no_session = Job([[binary, "projects", "list"]], env=env, expect_status=1)
    for job in (git, version, no_session):
        job.run()  # warm the page cache
    a, b = interleaved_pairs(version, git, args.pairs)
    print_comparison("--version vs git --version", a, b, wall_goal=1.2, peer_name="git --version")
    a, b = interleaved_pairs(no_session, git, args.pairs)
    print_comparison("projects list with no session vs git --version", a, b, wall_goal=1.3,
                     peer_name="git --version")


if __name__ == "__main__":
    main()
