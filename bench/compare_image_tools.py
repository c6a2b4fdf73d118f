#!/usr/bin/env python3
"""Times the local image commands against libvips and ImageMagick on the same files.

  bench/compare_image_tools.py [--cli PATH] [--runs N] [--keep DIR]

1. `image resize` with Lanczos3, a 4096 x 4096 RGBA PNG to 1024 x 1024 PNG, beside
   `vips resize ... --kernel lanczos3` and `convert -filter Lanczos -resize`: whole-process CPU
   time (user + system) and peak resident memory of each, and our ratio to each peer.
   Goal: CPU at most 0.8 x the fastest peer, peak memory under 80 MiB.
2. `image extract-palette` and `image auto-split` on noisy sprite sheets of 12.5 and 50 megapixels:
   the time ratio against the pixel ratio (4), which stays near 4 when the work is linear.

Installs libvips-tools, imagemagick and ffmpeg (Debian packages) when they are missing. Not part
of the test suite: run it by hand on a quiet machine.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGES = {"vips": "libvips-tools", "convert-im6.q16": "imagemagick", "ffmpeg": "ffmpeg"}
# Debian's own binaries, named by path so nothing earlier on PATH stands in for them.
VIPS = "/usr/bin/vips"
CONVERT = "/usr/bin/convert-im6.q16"
FFMPEG = "/usr/bin/ffmpeg"


def ensure_packages():
    missing = [pkg for tool, pkg in PACKAGES.items() if not os.path.exists("/usr/bin/" + tool)]
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    print("installing " + " ".join(missing), file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq"] + missing, check=True, env=env)


def measure(argv, runs):
    """Best CPU seconds (user + system) and largest peak RSS (MiB) over `runs` runs."""
    best_cpu, peak = None, 0.0
    for _ in range(runs):
        pid = os.fork()
        if pid == 0:
            try:
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, 1)
                os.execv(argv[0], argv)
            finally:
                os._exit(127)
        _, status, usage = os.wait4(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit("failed: " + " ".join(argv))
        cpu = usage.ru_utime + usage.ru_stime
        best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
        peak = max(peak, usage.ru_maxrss / 1024.0)
    return best_cpu, peak


def write_png(path, width, height, rgba):
    stride = width * 4
    raw = b"".join(b"\0" + rgba[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return len(data).to_bytes(4, "big") + body + (zlib.crc32(body) & 0xFFFFFFFF).to_bytes(4, "big")

    ihdr = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 6, 0, 0, 0])
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 1)) +
                chunk(b"IEND", b""))


def noisy_sheet(path, width, height, sprites_per_side=12):
    """Opaque coloured sprites in a grid plus 2 % scattered visible specks everywhere."""
    n = width * height
    rgba = bytearray(n * 4)
    noise = os.urandom(n)
    # A few colours keep the file well under the 100 MiB input limit of extract-palette.
    rgba[0::4] = noise.translate(bytes((b & 3) * 60 for b in range(256)))
    rgba[1::4] = noise.translate(bytes(((b >> 2) & 3) * 60 for b in range(256)))
    rgba[2::4] = b"\x80" * n
    rgba[3::4] = noise.translate(bytes(255 if b < 5 else 0 for b in range(256)))
    cell_w, cell_h = width // sprites_per_side, height // sprites_per_side
    opaque = b"\xff" * (cell_w // 2)
    for row in range(sprites_per_side):
        for col in range(sprites_per_side):
            x0 = col * cell_w + cell_w // 4
            for y in range(row * cell_h + cell_h // 4, row * cell_h + 3 * cell_h // 4):
                start = (y * width + x0) * 4 + 3
                rgba[start:start + len(opaque) * 4:4] = opaque
    write_png(path, width, height, bytes(rgba))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", default=os.path.join(ROOT, "build", "package", "bin", "tandrel-cli"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", help="work in this directory and keep its files")
    args = parser.parse_args()
    if not os.path.exists(args.cli):
        raise SystemExit("build first (scripts/run --help): missing " + args.cli)
    ensure_packages()
    work = args.keep or tempfile.mkdtemp(prefix="tandrel-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        run(args, work)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def run(args, work):
    src = os.path.join(work, "source-4096.png")
    if not os.path.exists(src):
        subprocess.run([FFMPEG, "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=4096x4096,noise=alls=12:allf=t,format=rgba", "-frames:v", "1", src],
                       check=True)
    out = lambda name: os.path.join(work, name)
    ours = measure([args.cli, "image", "resize", "--file", src, "--width", "1024", "--height", "1024",
                    "--filter", "lanczos3", "--output", out("ours.png"), "--overwrite", "--no-attach"], args.runs)
    vips = measure([VIPS, "resize", src, out("vips.png"), "0.25", "--kernel", "lanczos3"], args.runs)
    magick = measure([CONVERT, src, "-filter", "Lanczos", "-resize", "1024x1024", out("magick.png")], args.runs)

    print("resize 4096x4096 RGBA PNG -> 1024x1024 PNG (Lanczos3), best of %d" % args.runs)
    print("  %-12s %9s %12s" % ("tool", "CPU s", "peak MiB"))
    for name, (cpu, mem) in (("tandrel-cli", ours), ("vips", vips), ("imagemagick", magick)):
        print("  %-12s %9.3f %12.1f" % (name, cpu, mem))
    fastest = min(vips[0], magick[0])
    print("  CPU ratio to vips %.2f, to imagemagick %.2f, to the fastest peer %.2f (goal <= 0.80): %s"
          % (ours[0] / vips[0], ours[0] / magick[0], ours[0] / fastest, "ok" if ours[0] <= 0.8 * fastest else "MISSED"))
    print("  peak memory %.1f MiB (goal < 80): %s" % (ours[1], "ok" if ours[1] < 80 else "MISSED"))

    sizes = [(3536, 3536), (7072, 7072)]  # 12.5 and 50 megapixels
    results = {}
    for w, h in sizes:
        sheet = out("sheet-%dx%d.png" % (w, h))
        if not os.path.exists(sheet):
            noisy_sheet(sheet, w, h)
        palette = measure([args.cli, "image", "extract-palette", "--file", sheet], args.runs)
        splits = []
        for i in range(args.runs):
            target = out("split-%dx%d-%d" % (w, h, i))
            shutil.rmtree(target, ignore_errors=True)
            splits.append(measure([args.cli, "image", "auto-split", "--file", sheet, "--output-dir", target,
                                   "--no-attach"], 1))
        results[(w, h)] = (palette, (min(s[0] for s in splits), max(s[1] for s in splits)))
    print("noisy sprite sheets (12 x 12 sprites, 2 %% specks), best of %d" % args.runs)
    print("  %-12s %-16s %9s %12s" % ("size", "command", "CPU s", "peak MiB"))
    for (w, h), (palette, split) in results.items():
        print("  %-12s %-16s %9.3f %12.1f" % ("%dx%d" % (w, h), "extract-palette", palette[0], palette[1]))
        print("  %-12s %-16s %9.3f %12.1f" % ("%dx%d" % (w, h), "auto-split", split[0], split[1]))
    small, large = results[sizes[0]], results[sizes[1]]
    pixel_ratio = (sizes[1][0] * sizes[1][1]) / (sizes[0][0] * sizes[0][1])
    for label, i in (("extract-palette", 0), ("auto-split", 1)):
        ratio = large[i][0] / small[i][0]
        print("  %s: 4x the pixels took %.2fx the CPU (linear: %.1f)" % (label, ratio, pixel_ratio))


if __name__ == "__main__":
    main()
