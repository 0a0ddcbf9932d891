#!/usr/bin/env python3
"""Draws Tarvolin's icon (a clock face on a violet rounded square) and writes
web/favicon.png (64x64) and web/favicon.ico (16, 32, 48, 64). Standard library only.

The .ico holds plain 32-bit bitmaps, not PNG-compressed images: Windows and the
browsers read both, but GDK-Pixbuf (the Linux tray and window) refuses the
compressed kind."""
import math
import struct
import zlib
from pathlib import Path

VIOLET = (139, 92, 246)
WHITE = (255, 255, 255)


def coverage(size, x, y):
    """Returns (alpha, is_white) for one pixel, 4x4 supersampled."""
    hits = white = 0
    for sy in range(4):
        for sx in range(4):
            u = (x + (sx + 0.5) / 4) / size * 2 - 1
            v = (y + (sy + 0.5) / 4) / size * 2 - 1
            # Rounded square with corner radius 0.35.
            dx, dy = max(abs(u) - 0.65, 0), max(abs(v) - 0.65, 0)
            if dx * dx + dy * dy > 0.35 ** 2:
                continue
            hits += 1
            r = math.hypot(u, v)
            ring = 0.50 <= r <= 0.64
            # Hands: to twelve and to four o'clock, from the centre.
            hand_up = abs(u) <= 0.07 and -0.45 <= v <= 0.0
            angle = math.radians(30)
            along = u * math.cos(angle) + v * math.sin(angle)
            across = -u * math.sin(angle) + v * math.cos(angle)
            hand_side = 0 <= along <= 0.36 and abs(across) <= 0.07
            if ring or hand_up or hand_side or r <= 0.09:
                white += 1
    return hits / 16, white / 16


def render(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            alpha, white = coverage(size, x, y)
            if alpha == 0:
                row += bytes(4)
                continue
            mix = white / alpha
            rgb = [round(VIOLET[i] * (1 - mix) + WHITE[i] * mix) for i in range(3)]
            row += bytes(rgb + [round(alpha * 255)])
        rows.append(bytes(row))
    return rows


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    body = zlib.compress(b"".join(render(size)), 9)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", body) + chunk(b"IEND", b"")


def bitmap(size):
    """An icon entry as a device-independent bitmap: BGRA rows bottom-up, then
    an all-clear AND mask (the alpha channel does the masking)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b""
    for row in reversed(render(size)):
        rgba = row[1:]
        pixels += b"".join(bytes((rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3])) for i in range(0, len(rgba), 4))
    mask = bytes(((size + 31) // 32) * 4 * size)
    return header + pixels + mask


def ico(sizes):
    images = [bitmap(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    web = Path(__file__).resolve().parent.parent / "web"
    (web / "favicon.png").write_bytes(png(64))
    (web / "favicon.ico").write_bytes(ico([16, 32, 48, 64]))
