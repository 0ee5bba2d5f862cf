#!/usr/bin/env python3
"""Draws Orvanta's 64 px icon (two overlapping records on a dark tile) as a PNG.

Run once and commit the result: python3 assets/make_icon.py assets/icon-64.png
Plain Python only (zlib for the PNG), so anyone can redraw it.
"""
import math
import struct
import sys
import zlib

SIZE = 64
SS = 4  # supersamples per axis, for smooth edges

BG = (0x1a, 0x1d, 0x21)
AMBER = (0xf5, 0xa5, 0x24)
INK = (0x1a, 0x12, 0x05)
GHOST = (0x6a, 0x58, 0x3a)


def rounded_tile(x, y, r=14):
    # inside a 64x64 square with corner radius r
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def shade(x, y):
    """Colour and cover (0 or 1) of one sample point."""
    if not rounded_tile(x, y):
        return None
    col = BG
    # the copy: a fainter record behind, up and to the left
    d = math.hypot(x - 25, y - 25)
    if d <= 17:
        col = GHOST
        if d <= 5:
            col = BG
    # the kept record: amber, with grooves, a dark label and the spindle hole
    d = math.hypot(x - 37, y - 37)
    if d <= 20:
        col = AMBER
        if 10 < d < 18 and int(d * 1.5) % 3 == 0:
            col = (0xd9, 0x8c, 0x14)
        if d <= 7.5:
            col = INK
        if d <= 2.2:
            col = AMBER
    return col


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            acc = [0, 0, 0]
            cover = 0
            for sy in range(SS):
                for sx in range(SS):
                    c = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c is None:
                        continue
                    cover += 1
                    for k in range(3):
                        acc[k] += c[k]
            if cover:
                row += bytes(round(a / cover) for a in acc)
                row.append(round(255 * cover / (SS * SS)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(pixels):
    head = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "icon-64.png"
    with open(out, "wb") as f:
        f.write(png(render()))
