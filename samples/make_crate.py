#!/usr/bin/env python3
"""Writes crate.glb: a textured crate (a cube with normals, UVs and an embedded 32 x 32 PNG) on a
"Crate" node that turns once around its vertical axis in two seconds, the sample model of the
README (standard library only)."""
import json
import math
import os
import struct
import zlib


def png(size=32):
    """A wooden-looking crate face: planks with dark borders."""
    rows = b""
    for y in range(size):
        row = b"\0"
        for x in range(size):
            border = x < 2 or y < 2 or x >= size - 2 or y >= size - 2 or abs(x - y) < 2
            plank = (y // 8) % 2
            colour = (92, 58, 30) if border else ((176, 122, 66) if plank else (160, 108, 56))
            row += bytes(colour)
        rows += row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def cube():
    """24 vertices (4 per face) and 36 indices of a unit cube centred on the origin."""
    faces = [((1, 0, 0), (0, 0, -1), (0, 1, 0)), ((-1, 0, 0), (0, 0, 1), (0, 1, 0)),
             ((0, 1, 0), (1, 0, 0), (0, 0, -1)), ((0, -1, 0), (1, 0, 0), (0, 0, 1)),
             ((0, 0, 1), (1, 0, 0), (0, 1, 0)), ((0, 0, -1), (-1, 0, 0), (0, 1, 0))]
    positions, normals, uvs, indices = [], [], [], []
    for n, u, v in faces:
        base = len(positions)
        for su, sv in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
            positions.append(tuple(0.5 * (n[i] + su * u[i] + sv * v[i]) for i in range(3)))
            normals.append(n)
            uvs.append(((su + 1) / 2, 1 - (sv + 1) / 2))
        indices += [base, base + 1, base + 2, base, base + 2, base + 3]
    return positions, normals, uvs, indices


def main():
    positions, normals, uvs, indices = cube()
    times = [0.0, 0.5, 1.0, 1.5, 2.0]
    rotations = []
    for t in times:
        half = math.pi * t / 2  # a quarter turn per half second
        rotations.append((0.0, math.sin(half), 0.0, math.cos(half)))
    image = png()

    blobs = [
        b"".join(struct.pack("<3f", *p) for p in positions),
        b"".join(struct.pack("<3f", *n) for n in normals),
        b"".join(struct.pack("<2f", *t) for t in uvs),
        b"".join(struct.pack("<H", i) for i in indices),
        b"".join(struct.pack("<f", t) for t in times),
        b"".join(struct.pack("<4f", *q) for q in rotations),
        image,
    ]
    binary, views = b"", []
    for blob in blobs:
        binary += b"\0" * (-len(binary) % 4)
        views.append({"buffer": 0, "byteOffset": len(binary), "byteLength": len(blob)})
        binary += blob
    binary += b"\0" * (-len(binary) % 4)

    def accessor(view, component, count, kind, **extra):
        return dict({"bufferView": view, "componentType": component, "count": count, "type": kind}, **extra)

    gltf = {
        "asset": {"version": "2.0", "generator": "tandrel-cli samples/make_crate.py"},
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "nodes": [{"name": "Crate", "mesh": 0}],
        "meshes": [{"name": "Crate", "primitives": [
            {"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3, "material": 0}]}],
        "materials": [{"name": "Wood", "pbrMetallicRoughness": {
            "baseColorTexture": {"index": 0}, "metallicFactor": 0.0, "roughnessFactor": 0.8}}],
        "textures": [{"source": 0}],
        "images": [{"bufferView": 6, "mimeType": "image/png"}],
        "accessors": [
            accessor(0, 5126, 24, "VEC3", min=[-0.5, -0.5, -0.5], max=[0.5, 0.5, 0.5]),
            accessor(1, 5126, 24, "VEC3"),
            accessor(2, 5126, 24, "VEC2"),
            accessor(3, 5123, 36, "SCALAR"),
            accessor(4, 5126, len(times), "SCALAR", min=[times[0]], max=[times[-1]]),
            accessor(5, 5126, len(times), "VEC4"),
        ],
        "animations": [{"name": "Turn", "samplers": [{"input": 4, "output": 5, "interpolation": "LINEAR"}],
                        "channels": [{"sampler": 0, "target": {"node": 0, "path": "rotation"}}]}],
        "bufferViews": views,
        "buffers": [{"byteLength": len(binary)}],
    }
    text = json.dumps(gltf, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    glb = struct.pack("<4sII", b"glTF", 2, 12 + 8 + len(text) + 8 + len(binary))
    glb += struct.pack("<I4s", len(text), b"JSON") + text + struct.pack("<I4s", len(binary), b"BIN\0") + binary
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "crate.glb"), "wb") as f:
        f.write(glb)


if __name__ == "__main__":
    main()
