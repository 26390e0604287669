#!/usr/bin/env python3
"""Cuts the benchmark's picture tile out of the README's example pictures: 64 x 64 pixels
where the layer has the foot of its balloon, the soft stroke and bare paper: a third of its
32-pixel steps uncovered, a third fully covered and a third mixed, as on a painted layer.
Writes the layer's pixels as blue, green,
red, coverage and the picture beneath as blue, green, red, alpha (two 16384-byte planes).

    make_picture_tile.py docs/example-layer.png docs/example-base.png bench/data/picture-tile.bin
"""
import struct
import sys
import zlib

X, Y, SIDE = 104, 144, 64


def read_rgba(path):
    # The example pictures are 8-bit RGBA, non-interlaced, every row unfiltered.
    data = open(path, "rb").read()
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, _, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), path
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + 4 * width
    rows = [raw[i * stride:(i + 1) * stride] for i in range(len(raw) // stride)]
    assert all(r[0] == 0 for r in rows), "filtered rows are not handled"
    return [r[1:] for r in rows]


def crop_bgra(rows):
    out = bytearray()
    for y in range(Y, Y + SIDE):
        for x in range(X, X + SIDE):
            r, g, b, a = rows[y][4 * x:4 * x + 4]
            out += bytes((b, g, r, a))
    return out


layer, base, target = sys.argv[1:4]
with open(target, "wb") as f:
    f.write(crop_bgra(read_rgba(layer)) + crop_bgra(read_rgba(base)))
