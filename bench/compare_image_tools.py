#!/usr/bin/env python3
"""Times the local image commands against libvips doing the same work, and prints ratios.

  bench/compare_image_tools.py [--cli PATH] [--zlib-cli PATH] [--runs N] [--level N] [--keep DIR]
                               [--only NAME ...] [--sheets]

The comparison is made fair on purpose, and every line says how:
- Same kernel: vips resizes with `--gap 0` (no box pre-shrink), so both sides run an exact
  Lanczos3 over the whole source.
- Matched output compression: both sides filter PNG rows with Sub or Up (chosen per row); this
  program deflates with ISA-L's level 1, vips with zlib at --level (default 2, the fastest zlib
  level whose files are no smaller than ours: 2-4 % larger on these images, so vips is not given
  more work). Both output sizes are printed and a gap above 5 % is flagged. The rows that write
  PNGs also time "ours, zlib 2": the program built with zlib's level 2 as its deflater, the same
  as vips' (build/bench/tandrel-cli-zlib-deflate, which differs from the program only there), so
  the reader sees how much of the lead is ISA-L's and how much the rest.
- Whole processes: wall time, CPU time (user + system) and peak resident memory of each process,
  taken from wait4 by the small C launcher of process_pairs.py (so the peak is the process's own,
  not this interpreter's); vips and gifsicle run with their default threads.
- Interleaved pairs: each run times ours and vips back to back, alternating which goes first,
  and the figures are the medians over the runs.
- Ratios are ours / vips: below 1 we are faster or smaller.

Cases: resize 4096 x 4096 -> 1024 x 1024 Lanczos3; resize 10000 x 10000 -> 2500 x 2500 of an RGBA image
with Sub/Up rows and of an RGB image with Paeth rows at zlib level 6 (as most tools save photographs); crop 2048 x 2048 out of 4096 x 4096; grid split
8 x 8 of 4096 x 4096 (vips dzsave --depth one, 512-pixel tiles); trim-alpha of a 4096 x 4096 sheet
with transparent margins (vips find_trim, then crop: two processes, times summed); gif-resize of a
40-frame 512 x 512 GIF to 256 x 256 (vips thumbnail, which keeps the frames; its quantiser is not
ours, so this row compares the same pixels in but not the same palette work); gif-resize of a
100-frame 512 x 512 GIF to 256 x 256 against gifsicle --resize with the same Lanczos3 kernel
(gifsicle keeps the source palettes instead of making new ones, so its work is lighter).
With --sheets also: `image extract-palette` and `image auto-split` on noisy sprite sheets of 12.5
and 50 megapixels, whose time should grow like the pixels (4x).

Installs libvips-tools and ffmpeg (Debian packages) when they are missing. Not part of the test
suite: run it by hand, and say how loaded the machine was.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import process_pairs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGES = {"vips": "libvips-tools", "ffmpeg": "ffmpeg", "gifsicle": "gifsicle"}
# Debian's own binaries, named by path so nothing earlier on PATH stands in for them.
VIPS = "/usr/bin/vips"
FFMPEG = "/usr/bin/ffmpeg"
GIFSICLE = "/usr/bin/gifsicle"
# The zlib level given to vips: its files are then slightly larger than ours (see above).
VIPS_LEVEL = 2
VIPS_FILTER = "48"  # libpng's PNG_FILTER_SUB | PNG_FILTER_UP; the vips command line takes the number


def ensure_packages():
    missing = [pkg for tool, pkg in PACKAGES.items() if not os.path.exists("/usr/bin/" + tool)]
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    print("installing " + " ".join(missing), file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq"] + missing, check=True, env=env)


def run_once(argv, capture=False):
    """Wall seconds, CPU seconds, peak RSS (MiB) and standard output of one process, started by
    process_pairs' launcher."""
    with tempfile.TemporaryFile() as out:
        sample = process_pairs.run_once(argv, stdout=out.fileno() if capture else None)
        out.seek(0)
        text = out.read().decode() if capture else ""
    return sample.wall, sample.cpu, sample.rss_mib, text


class Side:
    """One side of a case: a function that prepares and runs its processes for one run."""

    def __init__(self, steps, output, prepare=None):
        self.steps = steps        # run -> list of (argv, capture) processes run in order
        self.output = output      # path of the output file or directory (its size is reported)
        self.prepare = prepare    # removes what the previous run left
        self.samples = []

    def run(self):
        if self.prepare:
            self.prepare()
        wall = cpu = peak = 0.0
        captured = None
        for make in self.steps:
            argv = make(captured)
            w, c, m, captured = run_once(argv, capture=True)
            wall, cpu, peak = wall + w, cpu + c, max(peak, m)
        self.samples.append((wall, cpu, peak))

    def medians(self):
        return tuple(statistics.median(s[i] for s in self.samples) for i in range(3))


def size_of(path):
    if os.path.isdir(path):
        return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs
                   if f.endswith(".png") or f.endswith(".gif"))
    return os.path.getsize(path)


def remove(path):
    def go():
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.unlink(path)
    return go


ZLIB_RATIOS = {}  # case -> ours with zlib 2 / peer (wall, CPU, memory)


def compare(name, note, ours, vips, runs, zlib_side=None, peer_name="vips"):
    """Interleaved runs of ours, the peer (and ours with zlib 2 when given), the first side turning
    round each run; prints the medians and ratios to the peer, returns ours / peer."""
    sides = [ours, vips] + ([zlib_side] if zlib_side else [])
    for i in range(runs):
        for k in range(len(sides)):
            sides[(i + k) % len(sides)].run()
    v = vips.medians()
    sv = size_of(vips.output)
    print("%s  (%s; load average %.1f)" % (name, note, os.getloadavg()[0]))
    print("  %-14s %8s %8s %10s %12s" % ("", "wall s", "CPU s", "peak MiB", "output B"))
    rows = [("tandrel-cli", ours)] + ([("ours, zlib 2", zlib_side)] if zlib_side else [])
    for label, side in rows + [(peer_name, vips)]:
        m = side.medians()
        print("  %-14s %8.3f %8.3f %10.1f %12d" % (label, m[0], m[1], m[2], size_of(side.output)))
    for label, side in rows:
        o, so = side.medians(), size_of(side.output)
        gap = abs(so - sv) / max(sv, 1)
        print("  %-14s %8.2f %8.2f %10.2f %12.3f%s" % ("ratio" if side is ours else "ratio, zlib 2", o[0] / v[0],
                                                      o[1] / v[1], o[2] / v[2], so / max(sv, 1),
                                                      "   SIZES DIFFER BY MORE THAN 5 %" if gap > 0.05 else ""))
    if zlib_side:
        z = zlib_side.medians()
        ZLIB_RATIOS[name] = (z[0] / v[0], z[1] / v[1], z[2] / v[2])
    o = ours.medians()
    return o[0] / v[0], o[1] / v[1], o[2] / v[2]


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


def ffmpeg_image(path, graph, extra=()):
    if not os.path.exists(path):
        subprocess.run([FFMPEG, "-loglevel", "error", "-y", "-f", "lavfi", "-i", graph] + list(extra) + [path],
                       check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", default=os.path.join(ROOT, "build", "package", "bin", "tandrel-cli"))
    parser.add_argument("--zlib-cli", default=os.path.join(ROOT, "build", "bench", "tandrel-cli-zlib-deflate"),
                        help="the program built with zlib level 2 as its PNG deflater (no row when missing)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--level", type=int, default=VIPS_LEVEL,
                        help="zlib level given to vips (choose one whose output sizes match the program under test)")
    parser.add_argument("--keep", help="work in this directory and keep its files")
    parser.add_argument("--only", nargs="*", help="run only these cases (resize resize-rgba-10000 "
                        "resize-rgb-paeth-10000 crop grid-split trim-alpha gif-resize gifsicle)")
    parser.add_argument("--sheets", action="store_true", help="also time extract-palette and auto-split scaling")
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


def zlib_package(args, work):
    """The zlib-deflating build in a package of its own beside the program's environment.json, or
    None when it was not built."""
    if not os.path.exists(args.zlib_cli):
        print("no %s: no zlib 2 rows (build the bench targets)" % args.zlib_cli, file=sys.stderr)
        return None
    bin_dir = os.path.join(work, "zlib-package", "bin")
    os.makedirs(bin_dir, exist_ok=True)
    shutil.copy2(args.zlib_cli, os.path.join(bin_dir, "tandrel-cli"))
    shutil.copy2(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.cli))), "environment.json"),
                 os.path.join(work, "zlib-package", "environment.json"))
    return os.path.join(bin_dir, "tandrel-cli")


def run(args, work):
    out = lambda name: os.path.join(work, name)
    src = out("source-4096.png")
    ffmpeg_image(src, "testsrc2=size=4096x4096,noise=alls=12:allf=t,format=rgba", ["-frames:v", "1"])
    sheet = out("sheet-4096.png")
    ffmpeg_image(sheet, "testsrc2=size=3000x2600,noise=alls=12:allf=t,format=rgba,pad=4096:4096:500:700:color=black@0",
                 ["-frames:v", "1"])
    gif = out("anim-512.gif")
    ffmpeg_image(gif, "testsrc2=size=512x512:rate=10,format=rgb24", ["-t", "4"])
    gif100 = out("anim-512-100.gif")
    ffmpeg_image(gif100, "testsrc2=size=512x512:rate=25,format=rgb24", ["-t", "4"])
    png_opts = "[compression=%d,filter=%s]" % (args.level, VIPS_FILTER)
    print("load average before: %.1f %.1f %.1f on %d CPUs; %d interleaved runs, medians; vips PNG zlib level %d; "
          "Sub/Up filters on both sides" % (os.getloadavg() + (os.cpu_count(), args.runs, args.level)))
    cli = args.cli
    wanted = lambda name: not args.only or name in args.only
    ratios = {}
    zcli = zlib_package(args, work)

    def zlib_side(argv_of, output, prepare=None):
        """The same command run by the zlib-deflating build, writing its own output."""
        return Side([lambda _: argv_of(zcli, output)], output, prepare) if zcli else None

    if wanted("resize"):
        resize = lambda tool, path: [tool, "image", "resize", "--file", src, "--width", "1024", "--height", "1024",
                                     "--filter", "lanczos3", "--output", path, "--overwrite", "--no-attach"]
        ours = Side([lambda _: resize(cli, out("ours-resize.png"))], out("ours-resize.png"))
        vips = Side([lambda _: [VIPS, "resize", src, out("vips-resize.png") + png_opts, "0.25", "--kernel", "lanczos3",
                                "--gap", "0"]], out("vips-resize.png"))
        ratios["resize"] = compare("resize 4096x4096 -> 1024x1024", "exact Lanczos3 on both sides", ours, vips,
                                   args.runs, zlib_side(resize, out("zlib-resize.png")))

    # 10000 x 10000 sources made on first use (they take minutes and about 200 MB each): an RGBA image
    # with Sub/Up rows, and an RGB image saved as most tools save photographs (Paeth on every row,
    # zlib level 6).
    big_cases = [("resize-rgba-10000", "rgba-subup-10000.png", "RGBA, Sub/Up rows"),
                 ("resize-rgb-paeth-10000", "rgb-paeth-10000.png", "RGB, Paeth rows, level 6")]
    for case, name, what in big_cases:
        if not wanted(case):
            continue
        big = out(name)
        if case == "resize-rgb-paeth-10000":
            ffmpeg_image(big, "testsrc2=size=10000x10000,noise=alls=12:allf=t,format=rgb24",
                         ["-frames:v", "1", "-pred", "paeth", "-compression_level", "6"])
        elif not os.path.exists(big):
            plain = out("rgba-none-10000.png")
            ffmpeg_image(plain, "testsrc2=size=10000x10000,noise=alls=12:allf=t,format=rgba", ["-frames:v", "1"])
            subprocess.run([VIPS, "copy", plain, big + "[compression=6,filter=%s]" % VIPS_FILTER], check=True)
        ours = Side([lambda _, big=big: [cli, "image", "resize", "--file", big, "--width", "2500", "--height", "2500",
                                         "--filter", "lanczos3", "--output", out("ours-big.png"), "--overwrite",
                                         "--no-attach"]], out("ours-big.png"))
        vips = Side([lambda _, big=big: [VIPS, "resize", big, out("vips-big.png") + png_opts, "0.25", "--kernel",
                                         "lanczos3", "--gap", "0"]], out("vips-big.png"))
        ratios[case] = compare("resize 10000x10000 -> 2500x2500 (%s)" % what, "exact Lanczos3 on both sides", ours,
                               vips, args.runs)

    if wanted("crop"):
        crop = lambda tool, path: [tool, "image", "crop", "--file", src, "--x", "1024", "--y", "1024", "--width",
                                   "2048", "--height", "2048", "--output", path, "--overwrite", "--no-attach"]
        ours = Side([lambda _: crop(cli, out("ours-crop.png"))], out("ours-crop.png"))
        vips = Side([lambda _: [VIPS, "crop", src, out("vips-crop.png") + png_opts, "1024", "1024", "2048", "2048"]],
                    out("vips-crop.png"))
        ratios["crop"] = compare("crop 2048x2048 at (1024, 1024) of 4096x4096", "vips crop", ours, vips, args.runs,
                                 zlib_side(crop, out("zlib-crop.png")))

    if wanted("grid-split"):
        ours_dir, vips_dir, zlib_dir = out("ours-grid"), out("vips-grid"), out("zlib-grid")
        grid = lambda tool, path: [tool, "image", "grid-split", "--file", src, "--rows", "8", "--columns", "8",
                                   "--output-dir", path, "--no-attach"]
        ours = Side([lambda _: grid(cli, ours_dir)], ours_dir, remove(ours_dir))
        vips = Side([lambda _: [VIPS, "dzsave", src, vips_dir, "--depth", "one", "--tile-size", "512", "--overlap", "0",
                                "--suffix", ".png" + png_opts]], vips_dir + "_files",
                    lambda: (remove(vips_dir + "_files")(), remove(vips_dir + ".dzi")()))
        ratios["grid-split"] = compare("grid-split 8x8 of 4096x4096", "vips dzsave --depth one, 512-pixel tiles",
                                       ours, vips, args.runs, zlib_side(grid, zlib_dir, remove(zlib_dir)))

    if wanted("trim-alpha"):
        trim = lambda tool, path: [tool, "image", "trim-alpha", "--file", sheet, "--alpha-threshold", "0",
                                   "--output", path, "--overwrite", "--no-attach"]
        ours = Side([lambda _: trim(cli, out("ours-trim.png"))], out("ours-trim.png"))
        vips = Side([lambda _: [VIPS, "find_trim", sheet, "--background", "0", "--threshold", "0"],
                     lambda box: [VIPS, "crop", sheet, out("vips-trim.png") + png_opts] + box.split()],
                    out("vips-trim.png"))
        ratios["trim-alpha"] = compare("trim-alpha of a 4096x4096 sheet (3000x2600 visible)",
                                       "vips find_trim then crop, two processes summed", ours, vips, args.runs,
                                       zlib_side(trim, out("zlib-trim.png")))

    if wanted("gif-resize"):
        ours = Side([lambda _: [cli, "image", "gif-resize", "--file", gif, "--width", "256", "--height", "256",
                                "--filter", "lanczos3", "--output", out("ours-anim.gif"), "--overwrite",
                                "--no-attach"]], out("ours-anim.gif"))
        vips = Side([lambda _: [VIPS, "thumbnail", gif + "[n=-1]", out("vips-anim.gif") + "[effort=1,dither=0]",
                                "256", "--height", "256", "--size", "force"]], out("vips-anim.gif"))
        ratios["gif-resize"] = compare("gif-resize 40 frames 512x512 -> 256x256",
                                       "vips thumbnail, Lanczos3, quantiser effort 1 without dithering; palettes differ",
                                       ours, vips, args.runs)

    if wanted("gifsicle"):
        ours = Side([lambda _: [cli, "image", "gif-resize", "--file", gif100, "--width", "256", "--height", "256",
                                "--filter", "lanczos3", "--output", out("ours-anim-100.gif"), "--overwrite",
                                "--no-attach"]], out("ours-anim-100.gif"))
        peer = Side([lambda _: [GIFSICLE, "--resize", "256x256", "--resize-method", "lanczos3", gif100, "-o",
                                out("gifsicle-anim-100.gif")]], out("gifsicle-anim-100.gif"))
        ratios["gifsicle"] = compare("gif-resize 100 frames 512x512 -> 256x256",
                                     "gifsicle --resize --resize-method lanczos3, one thread; it keeps the source "
                                     "palettes, ours quantises every frame anew", ours, peer, args.runs,
                                     peer_name="gifsicle")

    print("load average after: %.1f %.1f %.1f" % os.getloadavg())
    if ratios:
        print("summary, ours / peer (wall, CPU, memory; peer vips, gifsicle for the gifsicle row):")
        for name, (w, c, m) in ratios.items():
            print("  %-11s %5.2f %5.2f %5.2f" % (name, w, c, m))
        for name, (w, c, m) in ZLIB_RATIOS.items():
            print("  %-11s %5.2f %5.2f %5.2f  (ours with zlib 2: %s)" % ("  zlib 2", w, c, m, name))
    if args.sheets:
        sheets(args, work)


def sheets(args, work):
    out = lambda name: os.path.join(work, name)
    sizes = [(3536, 3536), (7072, 7072)]  # 12.5 and 50 megapixels
    results = {}
    for w, h in sizes:
        sheet = out("sheet-%dx%d.png" % (w, h))
        if not os.path.exists(sheet):
            noisy_sheet(sheet, w, h)
        palette = Side([lambda _: [args.cli, "image", "extract-palette", "--file", sheet]], sheet)
        target = out("split-%dx%d" % (w, h))
        split = Side([lambda _: [args.cli, "image", "auto-split", "--file", sheet, "--output-dir", target,
                                 "--no-attach"]], target, remove(target))
        for _ in range(args.runs):
            palette.run()
            split.run()
        results[(w, h)] = (palette.medians(), split.medians())
    print("noisy sprite sheets (12 x 12 sprites, 2 %% specks), medians of %d" % args.runs)
    print("  %-12s %-16s %8s %8s %10s" % ("size", "command", "wall s", "CPU s", "peak MiB"))
    for (w, h), (palette, split) in results.items():
        print("  %-12s %-16s %8.3f %8.3f %10.1f" % ("%dx%d" % (w, h), "extract-palette", *palette))
        print("  %-12s %-16s %8.3f %8.3f %10.1f" % ("%dx%d" % (w, h), "auto-split", *split))
    small, large = results[sizes[0]], results[sizes[1]]
    pixel_ratio = (sizes[1][0] * sizes[1][1]) / (sizes[0][0] * sizes[0][1])
    for label, i in (("extract-palette", 0), ("auto-split", 1)):
        print("  %s: 4x the pixels took %.2fx the CPU (linear: %.1f)" % (label, large[i][1] / small[i][1], pixel_ratio))


if __name__ == "__main__":
    main()
