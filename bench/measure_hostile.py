#!/usr/bin/env python3
"""Peak memory and time of dotw-preview on small files with big claims, and on the layouts and
sizes that used to cost it most. The files are made here (zlib only), the tool is run with
/usr/bin/time, and each line says what was measured against the bound it should stay within.

    bench/measure_hostile.py [TOOL]      (default build/native/tools/preview/dotw-preview)

Needs /usr/bin/time (package time). Takes about two minutes, most of it the 65536 x 65536 page.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

tool = sys.argv[1] if len(sys.argv) > 1 else "build/native/tools/preview/dotw-preview"


def chunk(kind, data, claim=None):
    n = len(data) if claim is None else claim
    return struct.pack(">I", n) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


SIGNATURE = b"\x89PNG\r\n\x1a\n"


def ihdr(w, h, depth, colour, interlaced=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, interlaced))


def deflate_rows(rows, count):
    """`count` copies of the bytes `rows`, deflated piece by piece."""
    z = zlib.compressobj(6)
    out = []
    block = rows * max(1, (1 << 20) // len(rows))
    copies = max(1, (1 << 20) // len(rows))
    done = 0
    while done < count:
        n = min(copies, count - done)
        out.append(z.compress(block if n == copies else rows * n))
        done += n
    out.append(z.flush())
    return b"".join(out)


def adam7(w, h, bits, byte):
    z = zlib.compressobj(9)
    out = []
    for x0, y0, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
                           (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]:
        pw, ph = (w - x0 + dx - 1) // dx, (h - y0 + dy - 1) // dy
        if pw and ph:
            row = b"\0" + bytes([byte]) * ((pw * bits + 7) // 8)
            out.append(z.compress(row * ph))
    out.append(z.flush())
    return b"".join(out)


def a3_rows16():
    """7016 x 9920 RGBA, 16 bits: one row of ramps 256 pixels long, so that the 16-bit rows and
    the 8-bit ones deflate alike (their period fits zlib's window in both)."""
    w = 7016
    row = bytearray()
    for x in range(w):
        v = (x % 256) * 257
        row += struct.pack("<HHHH", v, 65535 - v, (v * 3) & 0xFFFF, 52000)
    return w, 9920, bytes(row)


def single_strip_tiff(path, w, h, row):
    data = deflate_rows(row, h)  # one strip, no predictor
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 4, None), (259, 3, 1, 8), (262, 3, 1, 2),
               (273, 4, 1, None), (277, 3, 1, 4), (278, 4, 1, h), (279, 4, 1, len(data)),
               (284, 3, 1, 1), (338, 3, 1, 2)]
    ifd_at = 8
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    data_at = extra_at + 8
    out = bytearray(b"II*\0" + struct.pack("<I", ifd_at))
    out += struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if tag == 258:
            out += struct.pack("<HHII", tag, kind, count, extra_at)
        elif tag == 273:
            out += struct.pack("<HHII", tag, kind, count, data_at)
        elif kind == 3:
            out += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0)
    out += struct.pack("<HHHH", 16, 16, 16, 16)
    with open(path, "wb") as f:
        f.write(out)
        f.write(data)


def measure(args):
    r = subprocess.run(["/usr/bin/time", "-f", "%M %e", tool] + args, capture_output=True, text=True)
    kb, seconds = r.stderr.strip().splitlines()[-1].split()
    return r.returncode, int(kb) / 1024, float(seconds)


def report(what, result, bound_mb):
    code, mb, s = result
    verdict = "within" if mb <= bound_mb else "OVER"
    print(f"{what:55} exit {code}  {mb:7.1f} MB  {s:6.2f} s  ({verdict} {bound_mb} MB)")


with tempfile.TemporaryDirectory() as d:
    p = lambda name: os.path.join(d, name)
    for kind in (b"tEXt", b"zTXt", b"iTXt", b"iCCP", b"sPLT"):
        with open(p("claim.png"), "wb") as f:
            f.write(SIGNATURE + ihdr(64, 64, 8, 6) + struct.pack(">I", 0x7FFFFFFF) + kind + b"abcdefghi")
        report(f"{kind.decode()} claiming 2 GiB (50 bytes)", measure([p("claim.png"), p("out.png")]), 100)

    with open(p("interlaced.png"), "wb") as f:
        f.write(SIGNATURE + ihdr(16384, 16384, 1, 0, 1) + chunk(b"IDAT", adam7(16384, 16384, 1, 0x55)) +
                chunk(b"IEND", b""))
    report("interlaced 16384 x 16384 1-bit PNG", measure([p("interlaced.png"), p("out.png")]), 256)

    w, h, row = a3_rows16()
    single_strip_tiff(p("a3-16.tif"), w, h, row)
    tiff = measure([p("a3-16.tif"), p("out.png")])
    report("A3 16-bit RGBA TIFF in one Deflate strip", tiff, 128)
    row8 = b"\0" + bytes(b for x in range(w) for b in (row[8 * x + 1], row[8 * x + 3], row[8 * x + 5], row[8 * x + 7]))
    with open(p("a3-8.png"), "wb") as f:
        f.write(SIGNATURE + ihdr(w, h, 8, 6) + chunk(b"IDAT", deflate_rows(row8, h)) + chunk(b"IEND", b""))
    png = measure([p("a3-8.png"), p("out.png")])
    report("the same page as an 8-bit PNG", png, 128)
    print(f"{'  time of the TIFF over the PNG':55} {tiff[2] / max(png[2], 0.01):.2f}x (at most 3x)")

    big_row = b"\0" + bytes([0x66]) * (65536 // 8)
    with open(p("big.png"), "wb") as f:
        f.write(SIGNATURE + ihdr(65536, 65536, 1, 0) + chunk(b"IDAT", deflate_rows(big_row, 65536)) +
                chunk(b"IEND", b""))
    report("65536 x 65536 1-bit layer to TIFF (Group 4)", measure([p("big.png"), p("big.tif")]), 256)
