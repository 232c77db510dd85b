#!/usr/bin/env python3
"""Draws the ZelkChat mark and writes every icon file the project ships.

The mark is a rounded square with a diagonal teal-to-indigo gradient holding a
white speech bubble with a "Z" cut out of it. Shapes are described as signed
distance functions and sampled 4x4 per pixel (12x12 for the small sizes), so the edges come out soft.

Writes (paths relative to the repository root):
  dist-desktop/assets/logo-N8cCEfWP.png   256x256, the web client's logo
  config/icons/32x32.png, 128x128.png, 128x128@2x.png, icon.ico, icon.icns
  config/icons/window-icon.rgba            the 32x32 default window icon, raw RGBA
Run it again only when the art changes; the outputs are committed.
"""
import math
import os
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SS_LARGE, SS_SMALL = 4, 12  # samples per axis per pixel; small icons get more


def rounded_rect(x, y, half, radius):
    qx = abs(x) - half + radius
    qy = abs(y) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def bubble(x, y):
    # An ellipse-ish body plus a small tail at the lower left.
    body = rounded_rect((x - 0.0) / 1.0, (y + 0.03) / 0.82, 0.52, 0.30) * 0.82
    tx, ty = x + 0.30, y - 0.42
    tail = max(abs(tx) * 1.4 + ty * 0.9 - 0.05, -ty - 0.2, ty - 0.16)
    return min(body, tail)


def zee(x, y):
    w = 0.055
    top = segment(x, y, -0.24, -0.2, 0.24, -0.2)
    bottom = segment(x, y, -0.24, 0.16, 0.24, 0.16)
    diag = segment(x, y, 0.24, -0.2, -0.24, 0.16)
    return min(top, bottom, diag) - w


def sample(x, y):
    """Colour of the mark at (x, y) in [-1, 1]^2, as straight RGBA floats."""
    if rounded_rect(x, y, 0.94, 0.36) > 0:
        return (0.0, 0.0, 0.0, 0.0)
    t = (x + y + 2.0) / 4.0
    r = 0.08 + (0.36 - 0.08) * t
    g = 0.72 + (0.30 - 0.72) * t
    b = 0.70 + (0.92 - 0.70) * t
    if bubble(x, y) < 0 and zee(x, y) > 0:
        return (1.0, 1.0, 1.0, 1.0)
    return (r, g, b, 1.0)


def render(size):
    SS = SS_SMALL if size <= 64 else SS_LARGE
    out = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    x = ((px + (sx + 0.5) / SS) / size) * 2.0 - 1.0
                    y = ((py + (sy + 0.5) / SS) / size) * 2.0 - 1.0
                    r, g, b, a = sample(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha <= 0:
                out += bytes(4)
                continue
            out += bytes((round(acc[0] / acc[3] * 255), round(acc[1] / acc[3] * 255),
                          round(acc[2] / acc[3] * 255), round(alpha * 255)))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def icns(pngs):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in pngs)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(rel, data):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(f"wrote {rel} ({len(data)} bytes)")


def main():
    sizes = [16, 24, 32, 48, 64, 128, 256, 512]
    pixels = {s: render(s) for s in sizes}
    pngs = {s: png(s, pixels[s]) for s in sizes}
    write("dist-desktop/assets/logo-N8cCEfWP.png", pngs[256])
    write("config/icons/32x32.png", pngs[32])
    write("config/icons/128x128.png", pngs[128])
    write("config/icons/128x128@2x.png", pngs[256])
    write("config/icons/icon.ico", ico([(s, pngs[s]) for s in (32, 16, 24, 48, 64, 256)]))
    write("config/icons/icon.icns", icns([(b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]))
    write("config/icons/window-icon.rgba", pixels[32])
    alphas = sorted(set(pixels[32][3::4]))
    print(f"window icon: {len(alphas)} distinct alpha values", file=sys.stderr)


if __name__ == "__main__":
    main()
