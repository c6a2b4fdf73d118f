#!/usr/bin/env python3
"""Writes sprites.png: a 128 x 64 sheet of eight small shapes on a transparent background, the
sample image of the README (standard library only)."""
import math
import struct
import zlib

W, H = 128, 64
COLOURS = [(230, 57, 70), (244, 162, 97), (233, 196, 106), (42, 157, 143),
           (38, 70, 83), (131, 56, 236), (58, 134, 255), (255, 0, 110)]


def inside(shape, dx, dy):
    if shape == 0:
        return dx * dx + dy * dy <= 11 * 11                       # disc
    if shape == 1:
        return abs(dx) <= 10 and abs(dy) <= 10                    # square
    if shape == 2:
        return abs(dx) + abs(dy) <= 12                            # diamond
    if shape == 3:
        return dy >= -11 and abs(dx) * 2 <= dy + 12               # triangle
    if shape == 4:
        return 6 * 6 <= dx * dx + dy * dy <= 11 * 11              # ring
    if shape == 5:
        return abs(dx) <= 3 or abs(dy) <= 3                       # plus (within its cell)
    if shape == 6:
        r = math.hypot(dx, dy)
        a = math.atan2(dy, dx)
        return r <= 7 + 4 * math.cos(5 * a)                       # flower
    return abs(dx) <= 11 and abs(dy) <= 5                         # bar


def pixel(x, y):
    col, row = x // 32, y // 32
    shape = row * 4 + col
    dx, dy = x - (col * 32 + 16), y - (row * 32 + 16)
    if shape == 5 and (abs(dx) > 11 or abs(dy) > 11):
        return (0, 0, 0, 0)
    if not inside(shape, dx, dy):
        return (0, 0, 0, 0)
    r, g, b = COLOURS[shape]
    shade = 1.0 - 0.25 * (dy + 12) / 24.0
    return (int(r * shade), int(g * shade), int(b * shade), 255)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


rows = b"".join(b"\0" + bytes(v for x in range(W) for v in pixel(x, y)) for y in range(H))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
with open(__file__.rsplit("/", 1)[0] + "/sprites.png" if "/" in __file__ else "sprites.png", "wb") as f:
    f.write(png)
