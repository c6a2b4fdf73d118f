#!/usr/bin/env python3
"""Times `tasks download` of one large result against `curl -o` followed by `sync`, on loopback.

  bench/compare_download.py [--cli PATH] [--mib N] [--pairs N] [--work DIR]

A small HTTP server in this process plays the platform and its CDN on 127.0.0.1: the task
endpoint answers one completed task whose only result is an N MiB file (1024 by default), and the
CDN serves that file with sendfile, so the server costs both sides the same and little. Our side is
the packaged binary with a logged-in session: it reads the task, writes the results directory and
its manifest, streams the body into a temporary file, syncs it and renames it into place. The peer
is `curl -sS -o FILE URL` and then `sync`, which makes the bytes just as durable. Before every run
the previous output is removed and the disks are synced (not measured).

Prints the medians of wall time, CPU time and peak memory over interleaved pairs and our ratios;
the goal is a wall ratio of at most 1.05. Not part of the test suite: a benchmark to run by hand.

With --terminal the pairs are instead the same download with standard error on a pseudo-terminal
(TERM=xterm, so the progress line is drawn) and on /dev/null: what the progress line costs; the
goal is under 1 %. It also prints the user CPU time the terminal runs add, a share of the wall time
that a busy machine blurs less than the wall times themselves.
"""
import argparse
import hashlib
import http.server
import json
import os
import shutil
import socketserver
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_pairs import Job, interleaved_pairs, median, print_comparison, run_once  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CURL = "/usr/bin/curl"
SYNC = "/bin/sync"
TASK_ID = "task-1"


class Platform(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    body_path = ""
    task = b""

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/api/v1/generation/tasks/" + TASK_ID:
            self.reply(200, "application/json", self.task)
        elif self.path == "/cdn/result.bin":
            self.send_file()
        else:
            self.reply(404, "application/json", b'{"success":false,"error":{"code":"not_found","message":"no"}}')

    def reply(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_file(self):
        size = os.path.getsize(self.body_path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.flush()
        with open(self.body_path, "rb") as body:
            offset = 0
            while offset < size:
                sent = os.sendfile(self.connection.fileno(), body.fileno(), offset, size - offset)
                if sent == 0:
                    break
                offset += sent


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def write_body(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for i in range(mib):
            # Every MiB differs, so nothing along the way can shortcut repeated data.
            out.write(i.to_bytes(8, "little") + block[8:])


def write_session(config_dir, api_url):
    env_dir = os.path.join(config_dir, "environments", hashlib.sha256(api_url.encode()).hexdigest())
    accounts = os.path.join(env_dir, "accounts")
    os.makedirs(accounts, exist_ok=True)
    user = "bench-user"
    session = {"user": {"id": user}, "apiUrl": api_url, "phone": "+8613900000000", "accessToken": "bench-access",
               "refreshToken": "bench-refresh", "expiresIn": 3600, "accessTokenExpiresAtMs": 4102444800000}
    with open(os.path.join(accounts, hashlib.sha256(user.encode()).hexdigest() + ".json"), "w") as f:
        json.dump(session, f)
    with open(os.path.join(env_dir, "active-account.json"), "w") as f:
        json.dump({"accountId": user}, f)


def package(cli, work, api_url):
    """PKG/bin/tandrel-cli (a copy: the binary finds its package by its own path) and
    PKG/environment.json naming the loopback API."""
    bin_dir = os.path.join(work, "pkg", "bin")
    os.makedirs(bin_dir, exist_ok=True)
    binary = os.path.join(bin_dir, "tandrel-cli")
    shutil.copy2(cli, binary)
    with open(os.path.join(work, "pkg", "environment.json"), "w") as f:
        json.dump({"schemaVersion": 1, "channel": "dev", "apiUrl": api_url}, f)
    return binary


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", default=os.path.join(ROOT, "build", "package", "bin", "tandrel-cli"))
    parser.add_argument("--mib", type=int, default=1024, help="size of the result in MiB")
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--work", help="work in this directory (on the file system to measure) and keep it")
    parser.add_argument("--terminal", action="store_true",
                        help="compare the download with standard error on a terminal against /dev/null")
    args = parser.parse_args()
    if not os.path.exists(args.cli):
        raise SystemExit("build first (scripts/run --help): missing " + args.cli)
    for tool in (CURL, SYNC):
        if not os.path.exists(tool):
            raise SystemExit("missing " + tool)
    work = args.work or tempfile.mkdtemp(prefix="tandrel-bench-download-")
    os.makedirs(work, exist_ok=True)
    server = Server(("127.0.0.1", 0), Platform)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        run(args, work, "http://127.0.0.1:%d" % server.server_address[1])
    finally:
        server.shutdown()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


def run(args, work, base):
    api_url = base + "/api/v1"
    body = os.path.join(work, "body-%d.bin" % args.mib)
    if not os.path.exists(body) or os.path.getsize(body) != args.mib << 20:
        write_body(body, args.mib)
    Platform.body_path = body
    url = base + "/cdn/result.bin"
    Platform.task = json.dumps({"success": True, "data": {
        "id": TASK_ID, "status": "succeeded",
        "resultResources": [{"resourceId": "res-1", "mimeType": "application/octet-stream", "cdnUrl": url}]}}).encode()

    binary = package(args.cli, work, api_url)
    config = os.path.join(work, "config")
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    write_session(config, api_url)
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "TANDREL_CONFIG_DIR": config, "LANG": "C.UTF-8",
           "NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost"}
    ours_dir = os.path.join(work, "ours")
    peer_file = os.path.join(work, "curl.bin")

    def clean():
        shutil.rmtree(ours_dir, ignore_errors=True)
        if os.path.exists(peer_file):
            os.unlink(peer_file)
        run_once([SYNC])

    ours = Job([[binary, "tasks", "download", "--task-id", TASK_ID, "--output-dir", ours_dir]], env=env, cwd=work,
               before=clean)
    peer = Job([[CURL, "-sS", "-o", peer_file, url], [SYNC]], env=env, cwd=work, before=clean)

    if args.terminal:
        compare_on_terminal(args, ours, binary, env, work, ours_dir, body)
        return

    # One untimed round first: the body is then in the page cache for both sides.
    ours.run()
    check(os.path.join(ours_dir, "result-1.bin"), body)
    peer.run()
    check(peer_file, body)
    a, b = interleaved_pairs(ours, peer, args.pairs)
    print_comparison("tasks download of %d MiB on loopback vs curl -o + sync" % args.mib, a, b, wall_goal=1.05,
                     peer_name="curl + sync")
    clean()


def compare_on_terminal(args, ours, binary, env, work, ours_dir, body):
    """The same download drawing its progress line on a pseudo-terminal, against /dev/null."""
    master, terminal = os.openpty()
    drawn = []

    def drain():
        # Read what the line draws, so the program never waits for a full terminal.
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            drawn.append(chunk)

    threading.Thread(target=drain, daemon=True).start()
    shown = Job(ours.commands, env=dict(env, TERM="xterm"), cwd=work, before=ours.before, stderr=terminal)
    ours.run()
    shown.run()
    check(os.path.join(ours_dir, "result-1.bin"), body)
    a, b = interleaved_pairs(shown, ours, args.pairs)
    print_comparison("tasks download of %d MiB on loopback, standard error on a terminal vs /dev/null" % args.mib,
                     a, b, wall_goal=1.01, ours_name="terminal", peer_name="/dev/null")
    # The download is nearly all kernel time (socket, page cache, fsync), whose run-to-run spread on
    # a busy machine is larger than the goal; the line's own work is in user space, so the user CPU
    # the terminal runs add, against the wall time of a run, is the finer reading of its cost.
    user_a, user_b, wall_b = median(a, "user"), median(b, "user"), median(b, "wall")
    print("  user CPU s: terminal %.4f, /dev/null %.4f; added %+.4f s = %+.2f %% of the /dev/null wall time"
          % (user_a, user_b, user_a - user_b, 100.0 * (user_a - user_b) / max(wall_b, 1e-9)))
    lines = b"".join(drawn).count(b"\x1b[K")
    print("  the terminal runs drew %d lines and clears (%.1f per run)" % (lines, lines / (args.pairs + 1)))
    os.close(terminal)
    ours.before()


def check(path, expected):
    if not os.path.exists(path) or os.path.getsize(path) != os.path.getsize(expected):
        raise SystemExit("the download did not write the whole body: " + path)


if __name__ == "__main__":
    main()
