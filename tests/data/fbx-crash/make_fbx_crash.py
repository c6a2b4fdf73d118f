#!/usr/bin/env python3
"""Hostile FBX inputs for the converter child.

Writes a small ASCII FBX 7.4 cube (geometry with normals and UVs, a material with an embedded
PNG texture, a model and their connections) as seed.fbx, and derives mutated copies from it with a
seeded generator, so every file here is reproduced byte for byte from its seed:

    make_fbx_crash.py                       rewrite seed.fbx and the committed crash-*.fbx files
    make_fbx_crash.py --search N --reader CMD [--first SEED]
                                            try N seeds and print those whose reader CMD (run as
                                            CMD FILE, e.g. "assimp info") dies by a signal

Corrupted base64 texture content and broken tokens are what make assimp 5.2 crash (SIGSEGV, or
SIGABRT on a double free); binary FBX mutations of the same scene were not seen to crash it.

Only python3's standard library is used.
"""

import argparse
import base64
import os
import random
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Seeds whose mutation makes assimp 5.2's FBX reader die by a signal (found with --search):
# 3 and 72 by SIGSEGV, 110 by SIGABRT ("double free detected").
CRASH_SEEDS = [3, 72, 110]


# ---- a minimal ASCII FBX writer -----------------------------------------------------------------


def ascii_value(value):
    kind, data = value
    if kind in "SR":
        text = data.decode("latin-1") if isinstance(data, bytes) else data
        if kind == "R":
            return '"' + base64.b64encode(data).decode() + '"'
        if "\0\x01" in text:
            name, cls = text.split("\0\x01")
            text = cls + "::" + name
        return '"' + text + '"'
    if kind in "fdlib":
        return "*%d {\n\ta: %s\n}" % (len(data), ",".join(ascii_number(v) for v in data))
    if kind == "C":
        return "1" if data else "0"
    return ascii_number(data)


def ascii_number(v):
    return repr(float(v)) if isinstance(v, float) else str(int(v))


def ascii_node(name, props=(), children=(), depth=0):
    """One node of the ASCII form; class and object names are written "Class::Name"."""
    pad = "\t" * depth
    line = pad + name + ": " + ", ".join(ascii_value(p) for p in props)
    if not children:
        return line.replace("\n", "\n" + pad) + "\n"
    body = "".join(ascii_node(*child, depth=depth + 1) for child in children)
    return line.replace("\n", "\n" + pad) + " {\n" + body + pad + "}\n"


def p70(*entries):
    return ("Properties70", (), [("P", entry) for entry in entries])


def png_bytes(size=16):
    """A SIZE x SIZE RGB checker PNG."""
    rows = b"".join(
        b"\0" + b"".join(bytes((255, 0, 0) if (x // 4 + y // 4) % 2 else (255, 255, 255)) for x in range(size))
        for y in range(size)
    )

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def cube_nodes():
    corners = [(x, y, z) for x in (-1.0, 1.0) for y in (-1.0, 1.0) for z in (-1.0, 1.0)]
    vertices = [c for corner in corners for c in corner]
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    polygon_index = []
    for quad in quads:
        polygon_index += list(quad[:3]) + [-quad[3] - 1]
    normals = []
    for quad in quads:
        normals += [0.0, 0.0, 1.0] * 4
    uvs = [0.0, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0, 1.0]
    uv_index = [0, 1, 2, 3] * 6
    geometry = (
        "Geometry",
        [("L", 1000), ("S", b"Cube\0\x01Geometry"), ("S", "Mesh")],
        [
            ("Vertices", [("d", vertices)]),
            ("PolygonVertexIndex", [("i", polygon_index)]),
            ("GeometryVersion", [("I", 124)]),
            (
                "LayerElementNormal",
                [("I", 0)],
                [
                    ("Version", [("I", 101)]),
                    ("Name", [("S", "")]),
                    ("MappingInformationType", [("S", "ByPolygonVertex")]),
                    ("ReferenceInformationType", [("S", "Direct")]),
                    ("Normals", [("d", normals)]),
                ],
            ),
            (
                "LayerElementUV",
                [("I", 0)],
                [
                    ("Version", [("I", 101)]),
                    ("Name", [("S", "map1")]),
                    ("MappingInformationType", [("S", "ByPolygonVertex")]),
                    ("ReferenceInformationType", [("S", "IndexToDirect")]),
                    ("UV", [("d", uvs)]),
                    ("UVIndex", [("i", uv_index)]),
                ],
            ),
            (
                "LayerElementMaterial",
                [("I", 0)],
                [
                    ("Version", [("I", 101)]),
                    ("Name", [("S", "")]),
                    ("MappingInformationType", [("S", "AllSame")]),
                    ("ReferenceInformationType", [("S", "IndexToDirect")]),
                    ("Materials", [("i", [0])]),
                ],
            ),
            (
                "Layer",
                [("I", 0)],
                [
                    ("Version", [("I", 100)]),
                    ("LayerElement", [], [("Type", [("S", "LayerElementNormal")]), ("TypedIndex", [("I", 0)])]),
                    ("LayerElement", [], [("Type", [("S", "LayerElementUV")]), ("TypedIndex", [("I", 0)])]),
                    ("LayerElement", [], [("Type", [("S", "LayerElementMaterial")]), ("TypedIndex", [("I", 0)])]),
                ],
            ),
        ],
    )
    model = (
        "Model",
        [("L", 2000), ("S", b"Cube\0\x01Model"), ("S", "Mesh")],
        [
            ("Version", [("I", 232)]),
            p70(
                [("S", "Lcl Translation"), ("S", "Lcl Translation"), ("S", ""), ("S", "A"),
                 ("D", 0.0), ("D", 1.0), ("D", 0.0)],
                [("S", "Lcl Scaling"), ("S", "Lcl Scaling"), ("S", ""), ("S", "A"),
                 ("D", 1.0), ("D", 1.0), ("D", 1.0)],
            ),
        ],
    )
    material = (
        "Material",
        [("L", 3000), ("S", b"Red\0\x01Material"), ("S", "")],
        [
            ("Version", [("I", 102)]),
            ("ShadingModel", [("S", "phong")]),
            p70(
                [("S", "DiffuseColor"), ("S", "Color"), ("S", ""), ("S", "A"),
                 ("D", 0.8), ("D", 0.1), ("D", 0.1)],
                [("S", "Shininess"), ("S", "Number"), ("S", ""), ("S", "A"), ("D", 20.0)],
            ),
        ],
    )
    texture = (
        "Texture",
        [("L", 4000), ("S", b"Checker\0\x01Texture"), ("S", "")],
        [
            ("Type", [("S", "TextureVideoClip")]),
            ("Version", [("I", 202)]),
            ("TextureName", [("S", b"Checker\0\x01Texture")]),
            ("FileName", [("S", "checker.png")]),
            ("RelativeFilename", [("S", "checker.png")]),
        ],
    )
    video = (
        "Video",
        [("L", 5000), ("S", b"Checker\0\x01Video"), ("S", "Clip")],
        [
            ("Type", [("S", "Clip")]),
            ("Filename", [("S", "checker.png")]),
            ("RelativeFilename", [("S", "checker.png")]),
            ("Content", [("R", png_bytes())]),
        ],
    )
    top = [
        ("FBXHeaderExtension", [], [("FBXHeaderVersion", [("I", 1003)]), ("FBXVersion", [("I", 7400)])]),
        (
            "GlobalSettings",
            [],
            [("Version", [("I", 1000)]),
             p70([("S", "UnitScaleFactor"), ("S", "double"), ("S", "Number"), ("S", ""), ("D", 1.0)])],
        ),
        ("Objects", [], [geometry, model, material, texture, video]),
        (
            "Connections",
            [],
            [
                ("C", [("S", "OO"), ("L", 2000), ("L", 0)]),
                ("C", [("S", "OO"), ("L", 1000), ("L", 2000)]),
                ("C", [("S", "OO"), ("L", 3000), ("L", 2000)]),
                ("C", [("S", "OP"), ("L", 4000), ("L", 3000), ("S", "DiffuseColor")]),
                ("C", [("S", "OO"), ("L", 5000), ("L", 4000)]),
            ],
        ),
    ]
    return top


def cube_fbx():
    return ("; FBX 7.4.0 project file\n" + "".join(ascii_node(*child) for child in cube_nodes())).encode()


# ---- mutations ----------------------------------------------------------------------------------


INTERESTING = [0, 1, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x10000]


def mutate(seed_bytes, seed):
    rng = random.Random(seed)
    data = bytearray(seed_bytes)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(27, len(data) - 4)  # past the header comment, so it stays an FBX file
        choice = rng.randrange(4)
        if choice == 0:
            data[at] ^= 1 << rng.randrange(8)
        elif choice == 1:
            data[at] = rng.randrange(256)
        elif choice == 2:
            data[at : at + 4] = struct.pack("<I", rng.choice(INTERESTING))
        else:
            data[at : at + 4] = struct.pack("<i", struct.unpack("<i", data[at : at + 4])[0] + rng.randint(-8, 8))
    return bytes(data)


def search(count, first, reader):
    base = cube_fbx()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.fbx")
        for seed in range(first, first + count):
            with open(path, "wb") as f:
                f.write(mutate(base, seed))
            try:
                r = subprocess.run(shlex.split(reader) + [path], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=30, check=False)
            except subprocess.TimeoutExpired:
                continue
            if r.returncode < 0:
                print(seed, signal.Signals(-r.returncode).name, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--search", type=int, metavar="N")
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--reader", default="assimp info")
    args = parser.parse_args()
    if args.search:
        search(args.search, args.first, args.reader)
        return 0
    base = cube_fbx()
    with open(os.path.join(HERE, "seed.fbx"), "wb") as f:
        f.write(base)
    for seed in CRASH_SEEDS:
        with open(os.path.join(HERE, f"crash-{seed}.fbx"), "wb") as f:
            f.write(mutate(base, seed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
