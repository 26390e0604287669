#!/usr/bin/env python3
"""Writes the two input pictures of the README's merge example: a small colour painting
(example-base.png) and a layer to halftone over it (example-layer.png): a grey wash in a
balloon, a soft black stroke and a fading band. Plain Python, no image library."""
import math
import struct
import sys
import zlib


def write_png(path, width, height, rows):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def clamp(v):
    return max(0, min(255, int(round(v))))


W, H = 480, 320


def base_pixel(x, y):
    # Evening sky over two hills, and a low sun.
    t = y / H
    r, g, b = 250 - 90 * t, 170 - 60 * t, 120 + 80 * t
    d = math.hypot(x - 360, y - 150)
    if d < 46:
        r, g, b = 255, 236, 160
    hill1 = 230 + 30 * math.sin(x / 70.0)
    hill2 = 260 + 20 * math.sin(x / 45.0 + 1.0)
    if y > hill1:
        r, g, b = 70, 120 + 30 * math.sin(x / 30.0), 60
    if y > hill2:
        r, g, b = 40, 80, 45
    return clamp(r), clamp(g), clamp(b), 255


def layer_pixel(x, y):
    # A speech balloon of light grey wash with a black rim, a soft brush stroke, and a band
    # that fades out towards the right.
    ex, ey, ea, eb = 150, 100, 120, 70
    e = ((x - ex) / ea) ** 2 + ((y - ey) / eb) ** 2
    if e <= 1.0:
        rim = 1.0 - (1.0 - e) * 14.0
        if rim > 0:
            return 0, 0, 0, clamp(255 * min(1.0, rim * 1.5))
        return 200, 200, 200, 255
    cy = 215 + 25 * math.sin(x / 40.0)
    d = abs(y - cy)
    if 20 < x < 300 and d < 10:
        s = d / 10
        return 0, 0, 0, clamp(255 * (1 - s * s) ** 2)
    if 280 <= y < 310:
        return 60, 60, 60, clamp(255 * (1 - x / W))
    return 0, 0, 0, 0


def rows(pixel):
    for y in range(H):
        row = []
        for x in range(W):
            row.extend(pixel(x, y))
        yield row


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    write_png(f"{out}/example-base.png", W, H, rows(base_pixel))
    write_png(f"{out}/example-layer.png", W, H, rows(layer_pixel))
