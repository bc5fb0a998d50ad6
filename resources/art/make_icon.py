#!/usr/bin/python3
"""Paints the launcher's icon and writes launcher.ico next to this script.

A gold-rimmed medallion in the skin's colours: a night sky, two snow-lit
peaks that open into the V of Vantorra, a crescent moon and, on the larger
sizes, a few stars. Each size is drawn from the same distance fields at its
own resolution (supersampled), so the small ones stay crisp instead of being
shrunk from the large one.

The sizes Windows asks for: 16, 20, 24, 32, 40 and 48 (title bars, taskbar,
Explorer's lists and shortcut overlays) as 32-bit bitmaps with an AND mask,
which every Windows reads; 64 likewise; 256 as PNG, which Vista and later
read. Deterministic: re-running it writes the same bytes.

Needs Python 3 and numpy only (Debian's python3-numpy).
"""
import os
import struct
import zlib

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "launcher.ico")
SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
PNG_FROM = 256  # sizes from here on are stored as PNG

GOLD = [(0.0, (92, 56, 18)), (0.35, (176, 122, 40)), (0.7, (238, 196, 104)), (1.0, (255, 240, 190))]
SKY = [(0.0, (44, 64, 120)), (0.55, (20, 30, 66)), (1.0, (8, 10, 26))]


def ramp(t, stops):
    t = np.clip(t, 0.0, 1.0)
    out = np.zeros(t.shape + (3,))
    for c in range(3):
        out[..., c] = np.interp(t, [s[0] for s in stops], [s[1][c] for s in stops])
    return out


def cover(d, px):
    """Coverage of a distance field (negative inside), one pixel soft."""
    return np.clip(0.5 - d / px, 0.0, 1.0)


def blend(rgb, color, a):
    a = a[..., None] if np.ndim(a) else a
    rgb[:] = rgb * (1 - a) + np.asarray(color, dtype=float) * a
    return rgb


def sd_segment(x, y, ax, ay, bx, by):
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    h = np.clip((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0)
    return np.hypot(px - dx * h, py - dy * h)


def sd_polygon(x, y, pts):
    """Signed distance to a simple polygon (negative inside)."""
    d = np.full(x.shape, np.inf)
    inside = np.zeros(x.shape, dtype=bool)
    n = len(pts)
    for i in range(n):
        (ax, ay), (bx, by) = pts[i], pts[(i + 1) % n]
        d = np.minimum(d, sd_segment(x, y, ax, ay, bx, by))
        crosses = ((ay > y) != (by > y)) & (x < (bx - ax) * (y - ay) / (by - ay + 1e-12) + ax)
        inside ^= crosses
    return np.where(inside, -d, d)


def paint(size):
    """RGBA bytes (straight alpha) of the icon at one size."""
    ss = 4 if size < 128 else 2
    n = size * ss
    # Coordinates in units of the icon (0..1), sample centres.
    c = (np.arange(n) + 0.5) / n
    x, y = np.meshgrid(c, c)
    px = 1.0 / n  # one sample in icon units
    small = size <= 24

    rgb = np.zeros((n, n, 3))
    r_out = 0.49
    d_disc = np.hypot(x - 0.5, y - 0.5) - r_out
    alpha = cover(d_disc, px)

    # Sky, lighter towards the top left.
    sky = ramp(np.hypot(x - 0.38, y - 0.3) / 0.62, SKY)
    rim = 0.085 if not small else 0.11
    inner = cover(d_disc + rim, px)
    blend(rgb, sky, inner)

    if size >= 40:
        rng = np.random.default_rng(20261216)
        for sx, sy, sr in zip(rng.uniform(0.2, 0.8, 14), rng.uniform(0.16, 0.5, 14), rng.uniform(0.004, 0.009, 14)):
            star = cover(np.hypot(x - sx, y - sy) - max(sr, 0.7 * px), px) * 0.85
            blend(rgb, (250, 246, 220), star * inner)

    # Crescent moon, top right.
    moon = np.maximum(np.hypot(x - 0.68, y - 0.245) - 0.085, -(np.hypot(x - 0.72, y - 0.215) - 0.072))
    if small:
        moon = np.hypot(x - 0.7, y - 0.255) - 0.065
    blend(rgb, (250, 226, 150), cover(moon, px) * inner)

    # Two peaks that open into a V; snow on their tops.
    peaks = [(0.05, 0.95), (0.05, 0.78), (0.3, 0.36), (0.5, 0.74), (0.7, 0.36), (0.95, 0.78), (0.95, 0.95)]
    d_peaks = sd_polygon(x, y, peaks)
    t = np.clip((y - 0.36) / 0.5, 0, 1)
    rock = ramp(t, [(0.0, (120, 128, 150)), (0.5, (58, 62, 84)), (1.0, (24, 26, 40))])
    blend(rgb, rock, cover(d_peaks, px) * inner)
    if not small:
        snow = np.maximum(d_peaks, y - (0.47 + 0.05 * np.cos((x - 0.5) * 40)))
        blend(rgb, (236, 240, 250), cover(snow, px) * inner)

    # The V itself: a gold chevron along the valley.
    w = 0.085 if not small else 0.11
    d_v = np.minimum(sd_segment(x, y, 0.31, 0.4, 0.5, 0.78), sd_segment(x, y, 0.69, 0.4, 0.5, 0.78)) - w / 2
    shade = ramp(np.clip(1.0 - (y - 0.3) / 0.55, 0, 1), GOLD)
    blend(rgb, (22, 12, 6), cover(d_v - 1.2 * max(px, 0.012), px) * inner * 0.9)
    blend(rgb, shade, cover(d_v, px) * inner)

    # Gold rim with a bevel: light from the top left.
    band = np.clip(np.minimum(cover(d_disc, px), 1 - cover(d_disc + rim, px)), 0, 1)
    radius = np.maximum(np.hypot(x - 0.5, y - 0.5), 1e-6)
    facing = -((x - 0.5) * 0.6 + (y - 0.5) * 0.8) / radius  # 1: the outer slope faces the light
    outer_half = -d_disc < rim / 2
    lit = 0.55 + 0.45 * np.where(outer_half, facing, -facing)
    blend(rgb, ramp(lit, GOLD), band)
    edge = np.clip(1 - np.abs(d_disc + rim) / (0.9 * max(px, 0.01)), 0, 1)
    blend(rgb, (30, 16, 6), edge * 0.8 * alpha)

    # Down to the target size: average the samples, colours weighted by
    # coverage so edges do not darken.
    a = alpha.reshape(size, ss, size, ss).mean(axis=(1, 3))
    premul = (rgb * alpha[..., None]).reshape(size, ss, size, ss, 3).mean(axis=(1, 3))
    col = np.where(a[..., None] > 0, premul / np.maximum(a[..., None], 1e-9), 0)
    out = np.dstack([np.clip(np.round(col), 0, 255), np.clip(np.round(a * 255), 0, 255)]).astype(np.uint8)
    return out


def png(rgba):
    h, w = rgba.shape[:2]
    raw = b"".join(b"\0" + rgba[row].tobytes() for row in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rgba):
    """A 32-bit icon bitmap: header with the doubled height, BGRA rows from
    the bottom up, then the AND mask (1 where fully transparent)."""
    h, w = rgba.shape[:2]
    bgra = rgba[::-1, :, [2, 1, 0, 3]]
    mask_row = ((w + 31) // 32) * 4
    mask = bytearray()
    for row in rgba[::-1, :, 3]:
        bits = np.packbits(row == 0).tobytes()
        mask += bits + b"\0" * (mask_row - len(bits))
    header = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, len(bgra.tobytes()) + len(mask), 0, 0, 0, 0)
    return header + bgra.tobytes() + bytes(mask)


def main():
    images = []
    for size in SIZES:
        rgba = paint(size)
        images.append((size, png(rgba) if size >= PNG_FROM else dib(rgba)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = size % 256  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    open(OUT, "wb").write(out)
    print("wrote %s: %s, %d bytes" % (OUT, ", ".join("%dx%d" % (s, s) for s in SIZES), len(out)))


if __name__ == "__main__":
    main()
