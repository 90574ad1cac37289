#!/usr/bin/env python3
"""Draws the application icons from the product mark: two interlocking rings, stroke #C8A24B.

The mark is defined in a 512 x 512 view box (circles of radius 85 at (192.5, 256) and
(319.5, 256), stroke width 31). Rendering is done here, with 4 x 4 supersampling, so the icons
need nothing beyond Python to rebuild: python3 tools/draw_icons.py icons dist

Besides the PNGs it writes the Windows icon file icon.ico (16, 24, 32, 48, 64 and 256 pixels,
32 bits per pixel; the 256-pixel image PNG-compressed, the others as bitmaps for older readers),
the macOS icon file icon.icns, and, when given a second folder, the pages' logo.png.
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


ICO_SIZES = [16, 24, 32, 48, 64, 256]
# icns element types holding PNG data, by pixel size; the @2x types reuse the larger images.
ICNS_TYPES = [(b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256),
              (b"ic09", 512), (b"ic11", 32), (b"ic12", 64), (b"ic13", 256), (b"ic14", 512)]
LOGO_SIZE = 256

_alpha_cache = {}


def alpha(size):
    """Coverage of the mark, one byte per pixel, rows top to bottom."""
    if size not in _alpha_cache:
        scale = 512.0 / size
        _alpha_cache[size] = [bytes(round(coverage(x, y, scale) * 255) for x in range(size))
                              for y in range(size)]
    return _alpha_cache[size]


def png(size):
    rows = []
    for arow in alpha(size):
        row = bytearray([0])
        for a in arow:
            row += bytes([*BRASS, a])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def dib(size):
    """A 32-bit BGRA icon bitmap: header with doubled height, bottom-up pixels, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    b, g, r = BRASS[2], BRASS[1], BRASS[0]
    pixels = bytearray()
    for arow in reversed(alpha(size)):
        for a in arow:
            pixels += bytes([b, g, r, a])
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for arow in reversed(alpha(size)):
        bits = bytearray(mask_stride)
        for x, a in enumerate(arow):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico():
    images = [png(s) if s >= 256 else dib(s) for s in ICO_SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(ICO_SIZES, images):
        dim = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def icns():
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data
                    for kind, data in ((k, png(s)) for k, s in ICNS_TYPES))
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def write_whole(path, data):
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    tmp.replace(path)


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "icons")
    out.mkdir(parents=True, exist_ok=True)
    for name, size in SIZES.items():
        write_whole(out / name, png(size))
    write_whole(out / "icon.ico", ico())
    write_whole(out / "icon.icns", icns())
    if len(sys.argv) > 2:
        pages = pathlib.Path(sys.argv[2])
        pages.mkdir(parents=True, exist_ok=True)
        write_whole(pages / "logo.png", png(LOGO_SIZE))


if __name__ == "__main__":
    main()
