#!/usr/bin/env python3
"""Draws the application icons from the product mark: two interlocking rings, stroke #C8A24B.

The mark is defined in a 512 x 512 view box (circles of radius 85 at (192.5, 256) and
(319.5, 256), stroke width 31). Rendering is done here, with 4 x 4 supersampling, so the icons
need nothing beyond Python to rebuild: python3 tools/draw_icons.py icons
"""
import math
import pathlib
import struct
import sys
import zlib

RINGS = [(192.5, 256.0), (319.5, 256.0)]
RADIUS = 85.0
HALF_STROKE = 15.5
BRASS = (0xC8, 0xA2, 0x4B)
SIZES = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256, "icon.png": 512,
         "16x16.png": 16, "24x24.png": 24, "48x48.png": 48, "64x64.png": 64, "256x256.png": 256}


def coverage(px, py, scale, samples=4):
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            x = (px + (sx + 0.5) / samples) * scale
            y = (py + (sy + 0.5) / samples) * scale
            for cx, cy in RINGS:
                if abs(math.hypot(x - cx, y - cy) - RADIUS) <= HALF_STROKE:
                    hits += 1
                    break
    return hits / (samples * samples)


def png(size):
    scale = 512.0 / size
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            a = coverage(x, y, scale)
            row += bytes([*BRASS, round(a * 255)])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "icons")
    out.mkdir(parents=True, exist_ok=True)
    for name, size in SIZES.items():
        (out / name).write_bytes(png(size))


if __name__ == "__main__":
    main()
