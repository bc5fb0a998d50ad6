#!/usr/bin/python3
"""Paints the Vantorra launcher skin and every control picture.

Run it from anywhere: the PNGs land next to this script.  Everything is
drawn procedurally (gradients, noise, signed distance fields and the system
Caladea / DejaVu fonts), so the art can be regenerated or tweaked without any
image editor.  All randomness comes from fixed seeds: re-running the script
reproduces the same bytes.

Needs Debian's python3-pil and python3-numpy, fonts-crosextra-caladea and
fonts-dejavu-core.
"""

import math
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

OUT = os.path.dirname(os.path.abspath(__file__))
BICUBIC = getattr(Image, "Resampling", Image).BICUBIC

W, H = 849, 645            # launcher window size

# Body of the launcher inside the skin (everything else is alpha 0).  The
# right edge leaves room for the Close/Minimise pair at x 747..786.
BODY = (50, 126, 800, 639)  # left, top, right, bottom (exclusive)
BODY_R = 14                  # corner radius
FRAME = 10                   # width of the ornamental frame
CX = 425                     # horizontal centre (the Start button's centre)
DIVIDER_Y = 436              # header / info panel seam (panel flat from 445)
PANEL_TOP = 445

# The label controls fill their boxes with this colour, so the info panel
# must be exactly this colour wherever a label may sit.
PANEL = (240, 240, 240)

FONT_DIR = "/usr/share/fonts/truetype"
CALADEA_B = FONT_DIR + "/crosextra/Caladea-Bold.ttf"
DEJAVU_B = FONT_DIR + "/dejavu/DejaVuSans-Bold.ttf"
DEJAVU_CB = FONT_DIR + "/dejavu/DejaVuSansCondensed-Bold.ttf"

# Where the foreground window places its controls (x, y, w, h).
CTRL = {
    "close": (772, 149, 14, 14),
    "min": (747, 149, 14, 14),
    "website": (705, 543, 19, 18),
    "account": (737, 543, 18, 18),
    "forum": (705, 621, 15, 15),
    "fb": (740, 597, 15, 15),
    "discord": (738, 618, 18, 18),
    "eng": (772, 53, 19, 12),
    "secondlang": (772, 35, 19, 12),
    "start": (359, 547, 132, 40),
    "check": (634, 518, 121, 16),
    "bar_file": (94, 468, 661, 18),
    "bar_total": (94, 500, 661, 18),
}
LABELS = [  # (x, y, w, h, sample text, heading?, right aligned?)
    (94, 451, 120, 17, "File Progress", True, False),
    (94, 483, 120, 17, "Total Progress", True, False),
    (94, 515, 542, 17, "Downloading data/world/terrain_07.pak ...", False, False),
    (601, 487, 155, 12, "412.6 MB of 1.03 GB", False, True),
    (631, 455, 125, 12, "2.4 MB/s", False, True),
]


# ---------------------------------------------------------------------------
# small numeric helpers
# ---------------------------------------------------------------------------

def clamp01(a):
    return np.clip(a, 0.0, 1.0)


def smoothstep(e0, e1, x):
    t = clamp01((x - e0) / (e1 - e0))
    return t * t * (3 - 2 * t)


def ramp(t, stops):
    """Piecewise linear colour ramp; stops = [(pos, (r, g, b)), ...]."""
    t = np.asarray(t, np.float32)
    pos = [p for p, _ in stops]
    out = np.empty(t.shape + (3,), np.float32)
    for c in range(3):
        out[..., c] = np.interp(t, pos, [col[c] for _, col in stops])
    return out


def blend(dst, color, a):
    """In-place 'over' of a colour (or colour image) with coverage a."""
    a = np.asarray(a, np.float32)[..., None]
    dst *= (1.0 - a)
    dst += np.asarray(color, np.float32) * a


def screen(dst, color, a):
    """Screen blend - used for glows so they never overshoot 255."""
    c = np.asarray(color, np.float32) * np.asarray(a, np.float32)[..., None]
    dst[...] = 255.0 - (255.0 - dst) * (255.0 - c) / 255.0


def gblur(a, radius):
    """Approximate gaussian blur: three box passes (numpy only, so the
    result is identical on every machine and Pillow version)."""
    if radius <= 0:
        return a
    r = max(1, int(round(radius * 0.85)))
    out = np.asarray(a, np.float32)
    for _ in range(3):
        out = box_blur(out, r)
    return out


def box_blur(a, r):
    """Separable box blur with edge clamping (numpy only, deterministic)."""
    k = 2 * r + 1
    p = np.pad(a, ((r, r), (0, 0)), mode="edge")
    c = np.cumsum(p, axis=0, dtype=np.float64)
    c = np.vstack([np.zeros((1, c.shape[1])), c])
    a = ((c[k:] - c[:-k]) / k).astype(np.float32)
    p = np.pad(a, ((0, 0), (r, r)), mode="edge")
    c = np.cumsum(p, axis=1, dtype=np.float64)
    c = np.hstack([np.zeros((c.shape[0], 1)), c])
    return ((c[:, k:] - c[:, :-k]) / k).astype(np.float32)


def shift(a, dx, dy):
    """Shift a 2-D array by whole pixels, filling with zeros."""
    out = np.zeros_like(a)
    h, w = a.shape[:2]
    ys, yd = (slice(0, h - dy), slice(dy, h)) if dy >= 0 else (slice(-dy, h), slice(0, h + dy))
    xs, xd = (slice(0, w - dx), slice(dx, w)) if dx >= 0 else (slice(-dx, w), slice(0, w + dx))
    out[yd, xd] = a[ys, xs]
    return out


def fbm(h, w, seed, cells=(4, 4), octaves=5, gain=0.5):
    """Fractal value noise in 0..1, smooth bicubic interpolation of random
    lattices.  cells = (rows, cols) of the coarsest lattice; using fewer
    columns than rows stretches features horizontally (clouds, mist)."""
    rng = np.random.default_rng(seed)
    total = np.zeros((h, w), np.float32)
    amp, norm = 1.0, 0.0
    cy, cx = cells
    for _ in range(octaves):
        g = rng.random((cy + 3, cx + 3)).astype(np.float32)
        big = Image.fromarray(g, "F").resize(
            (w * (cx + 3) // (cx + 1) + 1, h * (cy + 3) // (cy + 1) + 1), BICUBIC)
        arr = np.asarray(big, np.float32)
        oy = (arr.shape[0] - h) // 2
        ox = (arr.shape[1] - w) // 2
        total += amp * arr[oy:oy + h, ox:ox + w]
        norm += amp
        amp *= gain
        cy, cx = cy * 2, cx * 2
    total /= norm
    lo, hi = np.percentile(total, 1), np.percentile(total, 99)
    return clamp01((total - lo) / (hi - lo))


def noise1d(n, seed, points, amp):
    """Piecewise-linear random profile (sharp peaks suit mountain ridges)."""
    rng = np.random.default_rng(seed)
    xp = np.linspace(0, n, points)
    fp = rng.uniform(-1, 1, points) * amp
    return np.interp(np.arange(n) + 0.5, xp, fp)


def grid(h, w, ox=0.0, oy=0.0):
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    return xx + 0.5 + ox, yy + 0.5 + oy


# --- signed distance fields (negative inside) -------------------------------

def sd_round_rect(xx, yy, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx = np.abs(xx - cx) - hx
    qy = np.abs(yy - cy) - hy
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
    inside = np.minimum(np.maximum(qx, qy), 0)
    return outside + inside - r


def sd_circle(xx, yy, cx, cy, r):
    return np.hypot(xx - cx, yy - cy) - r


def sd_diamond(xx, yy, cx, cy, rx, ry):
    """Rhombus with half diagonals rx, ry (exact enough for outlines)."""
    px, py = np.abs(xx - cx), np.abs(yy - cy)
    # distance to the edge line px/rx + py/ry = 1
    ln = math.hypot(1 / rx, 1 / ry)
    return (px / rx + py / ry - 1) / ln


def sd_hexbar(xx, yy, x0, y0, x1, y1, point):
    """Horizontal bar whose left/right ends are pointed (elongated hexagon),
    the classic shape of an RPG command button."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2, (y1 - y0) / 2
    px, py = np.abs(xx - cx), np.abs(yy - cy)
    d_flat = py - hy
    # slanted end: passes through (hx, 0) and (hx - point, hy)
    nx, ny = hy, point
    ln = math.hypot(nx, ny)
    d_end = ((px - hx) * nx + py * ny) / ln
    return np.maximum(d_flat, d_end)


def smin(a, b, k):
    h = clamp01(0.5 + 0.5 * (b - a) / k)
    return b * (1 - h) + a * h - k * h * (1 - h)


def cover(d):
    """Anti-aliased coverage of the inside of a distance field."""
    return clamp01(0.5 - d)


def band(d, d_in, d_out):
    """Coverage of the ring d_in <= d <= d_out (d_in < d_out)."""
    return clamp01(0.5 + d - d_in) * clamp01(0.5 + d_out - d)


def normals(d):
    gy, gx = np.gradient(d)
    ln = np.hypot(gx, gy) + 1e-6
    return gx / ln, gy / ln


LIGHT = (-0.55, -0.83)   # light comes from the upper left


def bevel_shade(d, nx, ny, d_in, d_out, strength=0.45, base=0.55):
    """Shade of a rounded bevel lying between d_in and d_out: the half that
    faces the light is bright, the other half falls into shadow."""
    t = clamp01((d - d_in) / (d_out - d_in))
    ndl = nx * LIGHT[0] + ny * LIGHT[1]
    slope = -np.cos(np.pi * t)        # -1 on the inner side, +1 outer
    v = base + strength * slope * ndl
    # a thin glossy ridge along the crown of the bevel
    v += 0.25 * np.exp(-((t - 0.45) / 0.18) ** 2) * clamp01(-ndl + 0.3)
    return clamp01(v)


GOLD = [(0.0, (38, 22, 8)), (0.22, (98, 62, 20)), (0.45, (168, 120, 48)),
        (0.66, (219, 176, 96)), (0.84, (244, 218, 152)), (1.0, (254, 244, 206))]


def gold(v):
    return ramp(v, GOLD)


def grey_of(rgb):
    return rgb[..., 0] * 0.3 + rgb[..., 1] * 0.59 + rgb[..., 2] * 0.11


# --- drawing primitives via supersampling -----------------------------------

SS = 4


def poly_mask(h, w, polys, ss=SS, ox=0.0, oy=0.0):
    im = Image.new("L", (w * ss, h * ss), 0)
    d = ImageDraw.Draw(im)
    for p in polys:
        d.polygon([((x - ox) * ss, (y - oy) * ss) for x, y in p], fill=255)
    return np.asarray(im.reduce(ss), np.float32) / 255.0


def draw_mask(h, w, fn, ss=SS):
    """Run fn(draw, s) on a supersampled L canvas; s is the scale factor."""
    im = Image.new("L", (w * ss, h * ss), 0)
    fn(ImageDraw.Draw(im), ss)
    return np.asarray(im.reduce(ss), np.float32) / 255.0


def font(path, size):
    return ImageFont.truetype(path, size)


def text_mask(h, w, pieces, ss=SS, stroke=0.0):
    """pieces = [(x, baseline_y, text, font_path, size)], in pixels.  Letters
    are placed on a shared baseline so mixed sizes line up."""
    im = Image.new("L", (w * ss, h * ss), 0)
    d = ImageDraw.Draw(im)
    for x, by, txt, path, size in pieces:
        f = font(path, int(round(size * ss)))
        d.text((x * ss, by * ss), txt, font=f, fill=255, anchor="ls",
               stroke_width=int(round(stroke * ss)), stroke_fill=255)
    return np.asarray(im.reduce(ss), np.float32) / 255.0


def tracked(text, x, by, path, size, track, sizes=None):
    """Lay out text with extra letter spacing; returns pieces and width."""
    pieces = []
    cur = x
    for i, ch in enumerate(text):
        s = sizes[i] if sizes else size
        # measure at the supersampled size so fractional sizes and
        # advances match what text_mask() will actually draw
        f = font(path, int(round(s * SS)))
        pieces.append((cur, by, ch, path, s))
        cur += f.getlength(ch) / SS + track
    return pieces, cur - track - x


# ---------------------------------------------------------------------------
# the skin
# ---------------------------------------------------------------------------

# round bosses capping the four corners of the frame
CORNER_STUDS = [(BODY[0] + 4, BODY[1] + 4), (BODY[2] - 4, BODY[1] + 4),
                (BODY[0] + 4, BODY[3] - 5), (BODY[2] - 4, BODY[3] - 5)]


def body_field(xx, yy):
    """Outline of the launcher: rounded slab + a crest on top and two studs
    where the header meets the info panel."""
    x0, y0, x1, y1 = BODY
    d = sd_round_rect(xx, yy, x0, y0, x1, y1, BODY_R)
    crest = sd_diamond(xx, yy, CX, y0, 34, 30) - 1.5
    d = smin(d, crest, 5.0)
    for sx in (x0, x1):
        d = smin(d, sd_circle(xx, yy, sx, DIVIDER_Y + 4, 11), 4.0)
    for sx, sy in CORNER_STUDS:
        d = smin(d, sd_circle(xx, yy, sx, sy, 9.5), 3.0)
    return d


def paint_sky(rgb, xx, yy):
    x0, y0, x1, y1 = BODY
    horizon = 372.0
    t = (yy - y0) / (horizon - y0)
    sky = ramp(t, [(0.0, (12, 16, 40)), (0.28, (30, 34, 80)), (0.52, (78, 58, 118)),
                   (0.72, (168, 96, 118)), (0.86, (232, 144, 104)), (0.95, (250, 190, 124)),
                   (1.05, (254, 222, 160))])
    rgb[...] = sky
    # the setting sun sits low behind the mountains, under the logo
    sx, sy = CX, 372.0
    r = np.hypot((xx - sx) / 1.9, (yy - sy))
    screen(rgb, (255, 190, 110), 0.85 * np.exp(-r / 85.0))
    screen(rgb, (255, 236, 190), 0.9 * np.exp(-(r / 26.0) ** 2))
    # faint crepuscular rays fanning out from behind the peaks
    rng = np.random.default_rng(31)
    ang = np.arctan2(yy - sy, xx - sx)
    knots = np.linspace(-np.pi, 0, 56)
    rays = np.interp(ang, knots, rng.random(56))
    rays = smoothstep(0.45, 0.95, rays) * np.exp(-np.hypot(xx - sx, yy - sy) / 230.0)
    screen(rgb, (255, 206, 150), rays * 0.22 * (yy < sy))


def paint_stars(rgb, xx, yy, seed):
    rng = np.random.default_rng(seed)
    h, w = rgb.shape[:2]
    n = 170
    px = rng.uniform(BODY[0] + 12, BODY[2] - 12, n)
    py = BODY[1] + 12 + (rng.random(n) ** 1.7) * 150
    br = rng.uniform(0.25, 1.0, n) * clamp01(1.2 - (py - BODY[1]) / 170)
    big = rng.random(n) > 0.93
    for x, y, b, g in zip(px, py, br, big):
        xi, yi = int(x), int(y)
        screen(rgb[yi:yi + 1, xi:xi + 1], (235, 235, 255), np.array([[b]], np.float32))
        if g:
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                screen(rgb[yi + dy:yi + dy + 1, xi + dx:xi + dx + 1], (200, 210, 255),
                       np.array([[b * 0.45]], np.float32))


def paint_moon(rgb, xx, yy):
    mx, my, mr = 168.0, 212.0, 21.0
    d = np.hypot(xx - mx, yy - my)
    screen(rgb, (170, 180, 230), 0.35 * np.exp(-clamp01((d - mr) / 60) * 4) * (d > mr - 1))
    disc = cover(d - mr)
    # crescent: a second, offset disc removes most of the face
    shadow = cover(np.hypot(xx - mx - 9, yy - my + 5) - mr * 0.95)
    tex = fbm(rgb.shape[0], rgb.shape[1], 77, cells=(30, 40), octaves=3)
    face = ramp(tex * 0.5 + 0.5, [(0, (190, 190, 205)), (1, (250, 246, 232))])
    blend(rgb, face, disc * (1 - 0.88 * shadow))


def paint_clouds(rgb, xx, yy, seed):
    h, w = rgb.shape[:2]
    n = fbm(h, w, seed, cells=(9, 4), octaves=5)
    n2 = fbm(h, w, seed + 1, cells=(5, 3), octaves=3)
    shaped = n * 0.7 + n2 * 0.3
    # two strata: high thin streaks and a lower, denser bank near the sun
    strata = np.exp(-((yy - 215) / 45.0) ** 2) * 0.9 + np.exp(-((yy - 318) / 22.0) ** 2) * 1.0
    a = smoothstep(0.46, 0.78, shaped) * strata
    # lit from below by the low sun: underside warm, tops dusky purple
    lit = clamp01((shaped - shift(shaped, 0, -3)) * 6 + 0.5)
    near_sun = np.exp(-np.hypot((xx - CX) / 2.2, yy - 372) / 120.0)
    col = ramp(lit, [(0, (44, 36, 74)), (0.5, (120, 76, 112)), (1, (236, 150, 118))])
    col = col * (1 - near_sun[..., None] * 0.5) + np.array([255, 196, 140], np.float32) * near_sun[..., None] * 0.5
    blend(rgb, col, clamp01(a * 0.85))


def ridge_cover(ridge_fn, h, w, y0=0.0):
    """Coverage of 'below the ridge', supersampled horizontally."""
    yy = np.arange(h, dtype=np.float32)[:, None] + 0.5 + y0
    acc = np.zeros((h, w), np.float32)
    for sub in (0.125, 0.375, 0.625, 0.875):
        r = ridge_fn(np.arange(w, dtype=np.float32) + sub)
        acc += clamp01(yy - r[None, :] + 0.5)
    return acc / 4, ridge_fn(np.arange(w, dtype=np.float32) + 0.5)


def make_ridge(seed, base, amp, peaks, rough=1.0, shape=None):
    rng = np.random.default_rng(seed)
    n = 900
    xs = np.arange(n, dtype=np.float32)
    prof = np.zeros(n, np.float32)
    # a handful of big peaks (tent functions give crisp alpine silhouettes)
    for _ in range(peaks):
        c = rng.uniform(0, n)
        wdt = rng.uniform(40, 110)
        hgt = rng.uniform(0.45, 1.0) * amp
        prof = np.maximum(prof, hgt * np.clip(1 - np.abs(xs - c) / wdt, 0, 1) ** 1.15)
    prof += noise1d(n, seed + 11, 60, amp * 0.08 * rough)
    prof += noise1d(n, seed + 12, 180, amp * 0.035 * rough)
    if shape is not None:
        prof = prof * shape(xs)
    ridge = base - prof

    def fn(x):
        return np.interp(x, xs, ridge)
    return fn


def paint_mountain(rgb, xx, yy, ridge_fn, top_col, bot_col, depth, rim, snow=0.0,
                   seed=0, haze=(0, 0, 0), tex_amt=0.12):
    h, w = rgb.shape[:2]
    cov, r = ridge_cover(ridge_fn, h, w)
    below = yy - r[None, :]
    t = clamp01(below / depth)
    col = ramp(t, [(0, top_col), (1, bot_col)])
    # vertical streaks read as gullies and rock faces
    tex = fbm(h, w, seed, cells=(10, 34), octaves=5)
    col *= (1 - tex_amt + tex_amt * 2 * tex)[..., None]
    # rim light on slopes that face the sun (sun is at the centre)
    slope = np.gradient(r)
    toward_sun = np.sign(CX - np.arange(w) - 0.5)
    facing = clamp01(-slope * toward_sun * 0.9)[None, :]
    rim_a = facing * np.exp(-below / 3.0) * (below >= -0.5)
    screen(col, rim, clamp01(rim_a) * 0.9)
    if snow > 0:
        peak_h = clamp01((snow - r) / 40.0)[None, :]
        sn = clamp01(1 - below / (4 + 16 * peak_h)) * peak_h * smoothstep(0.35, 0.6, tex + 0.2)
        blend(col, (218, 206, 222), sn * 0.85)
        screen(col, (255, 210, 170), sn * facing * 0.6)
    blend(rgb, col, cov)
    return r


def paint_mist(rgb, xx, yy, y_c, height, col, amt, seed):
    h, w = rgb.shape[:2]
    n = fbm(h, w, seed, cells=(10, 3), octaves=4)
    a = np.exp(-((yy - y_c) / height) ** 2) * (0.45 + 0.75 * n) * amt
    blend(rgb, col, clamp01(a))


def castle_polys(bx, by):
    """A keep with towers on a crag; (bx, by) is the foot of the keep."""
    P = []

    def rect(x0, y0, x1, y1):
        P.append([(bx + x0, by + y0), (bx + x1, by + y0), (bx + x1, by + y1), (bx + x0, by + y1)])

    def spire(x0, x1, yb, hgt):
        P.append([(bx + x0 - 1.5, by + yb), (bx + (x0 + x1) / 2, by + yb - hgt), (bx + x1 + 1.5, by + yb)])

    def merlons(x0, x1, y):
        x = x0
        while x + 2 <= x1:
            rect(x, y - 2.5, x + 2, y + 0.5)
            x += 4

    rect(-34, -16, 40, 14)          # curtain wall
    merlons(-34, 40, -16)
    rect(-10, -40, 14, 14)          # keep
    spire(-10, 14, -40, 22)
    rect(-40, -30, -28, 14)         # left tower
    spire(-40, -28, -30, 16)
    rect(34, -34, 45, 14)           # right tower
    spire(34, 45, -34, 18)
    rect(18, -50, 25, 0)            # tall slender watch tower
    spire(18, 25, -50, 15)
    return P


def castle_windows(bx, by):
    return [(bx - 5, by - 30), (bx + 7, by - 30), (bx + 1, by - 22), (bx - 35, by - 21),
            (bx + 39, by - 24), (bx + 21, by - 42), (bx - 20, by - 6), (bx + 27, by - 7)]


def pine_polys(x, y, hgt, seed):
    rng = np.random.default_rng(seed)
    P = []
    tiers = 4
    for i in range(tiers):
        ty = y - hgt * (i / tiers) * 0.85
        wdt = hgt * 0.32 * (1 - i / (tiers + 0.6))
        top = ty - hgt * 0.42
        j = rng.uniform(-0.6, 0.6)
        P.append([(x - wdt + j, ty), (x + j * 0.3, top), (x + wdt + j, ty)])
    P.append([(x - 1, y), (x - 1, y - hgt), (x + 1, y - hgt), (x + 1, y)])
    return P


def paint_header(rgb, xx, yy):
    h, w = rgb.shape[:2]
    paint_sky(rgb, xx, yy)
    paint_stars(rgb, xx, yy, 5)
    paint_moon(rgb, xx, yy)
    paint_clouds(rgb, xx, yy, 21)

    # far range: pale, hazy, snow capped
    far = make_ridge(101, 352, 110, 14, shape=lambda x: 0.55 + 0.45 * np.clip(np.abs(x - CX) / 330, 0, 1))
    paint_mountain(rgb, xx, yy, far, (168, 120, 150), (206, 136, 132), 60, (255, 200, 160),
                   snow=300, seed=102, tex_amt=0.06)
    paint_mist(rgb, xx, yy, 350, 16, (236, 160, 130), 0.75, 103)

    mid = make_ridge(201, 375, 80, 12, shape=lambda x: 0.5 + 0.5 * np.clip(np.abs(x - CX) / 280, 0, 1))
    paint_mountain(rgb, xx, yy, mid, (104, 70, 108), (150, 92, 110), 50, (255, 170, 120),
                   snow=318, seed=202, tex_amt=0.1)
    paint_mist(rgb, xx, yy, 376, 12, (220, 140, 122), 0.7, 203)

    # near range carrying the castle, left of centre
    base3 = 400.0
    ridge3 = make_ridge(301, base3, 52, 9, shape=lambda x: 0.35 + 0.65 * np.clip(np.abs(x - CX) / 220, 0, 1))
    cx_castle = 212.0

    def near(x):
        r = ridge3(x)
        crag = 330 + ((x - cx_castle) / 58.0) ** 2 * 28 + np.abs(np.sin(x * 0.31)) * 1.5
        return np.minimum(r, crag)
    paint_mountain(rgb, xx, yy, near, (62, 42, 72), (48, 34, 58), 40, (246, 150, 100),
                   seed=302, tex_amt=0.12)
    foot = float(near(np.array([cx_castle]))[0]) + 3
    cas = poly_mask(h, w, castle_polys(cx_castle, foot))
    blend(rgb, (50, 34, 58), cas)
    # sunward (right) walls catch the light
    rim = clamp01(cas - shift(cas, 1, 0))
    screen(rgb, (250, 160, 110), rim * 0.55)
    for wx, wy in castle_windows(cx_castle, foot):
        wy, wx = int(wy), int(wx)
        screen(rgb[wy:wy + 2, wx:wx + 1], (255, 200, 110), np.ones((2, 1), np.float32) * 0.95)
        g = np.exp(-((xx - wx - 0.5) ** 2 + (yy - wy - 1) ** 2) / 6.0)
        screen(rgb, (255, 170, 80), g * 0.35)
    paint_mist(rgb, xx, yy, 398, 7, (200, 124, 118), 0.6, 303)

    # the lake mirrors everything above its shore line, with ripples
    shore = 402
    src = rgb.copy()
    rng = np.random.default_rng(404)
    for y in range(shore, h):
        k = y - shore
        sy = shore - 1 - int(k * 1.05)
        if sy < 0:
            break
        off = int(round(math.sin(y * 1.7 + rng.uniform(0, 0.6)) * (0.6 + k * 0.05)))
        row = np.roll(src[sy], off, axis=0)
        dark = 0.62 - k * 0.006
        tint = np.array([40, 46, 88], np.float32)
        rgb[y] = row * dark + tint * (1 - dark) * 0.5
    # sun glitter column on the water
    wy = yy - shore
    glint_n = fbm(h, w, 405, cells=(60, 12), octaves=2)
    col_a = np.exp(-((xx - CX) / (18 + wy * 1.2)) ** 2) * smoothstep(0.55, 0.8, glint_n) * (wy >= 0)
    screen(rgb, (255, 214, 150), clamp01(col_a * 0.9))
    rgb[shore:shore + 1] = rgb[shore:shore + 1] * 0.7 + np.array([250, 190, 130], np.float32) * 0.3

    # dark foreground shores frame the scene on both sides
    def fg(x):
        left = 300 + (x - 40) ** 2 / 300.0
        right = 288 + (x - 815) ** 2 / 240.0
        r = np.minimum(left, right) + noise1d(900, 501, 90, 6.0)[np.clip(x.astype(int), 0, 899)]
        return np.minimum(r, 470)
    cov, r5 = ridge_cover(fg, h, w)
    fgcol = ramp(clamp01((yy - r5[None, :]) / 60), [(0, (30, 22, 38)), (1, (14, 10, 20))])
    blend(rgb, fgcol, cov)
    rimfg = clamp01(cov - shift(cov, 0, 2))
    screen(rgb, (230, 130, 90), rimfg * 0.35)
    trees = []
    rng = np.random.default_rng(601)
    for x in list(np.arange(62, 280, 9.5)) + list(np.arange(596, 792, 9.0)):
        x = float(x + rng.uniform(-3, 3))
        base = float(fg(np.array([x]))[0]) + 4
        hgt = rng.uniform(26, 46) * (1.25 if (x < 130 or x > 730) else 0.9)
        trees += pine_polys(x, base, hgt, int(x * 7))
    tm = poly_mask(h, w, trees)
    blend(rgb, (16, 12, 22), tm)
    trim = clamp01(tm - shift(tm, -1, 0)) * (xx < CX)  # lit side faces the sun
    trim2 = clamp01(tm - shift(tm, 1, 0)) * (xx > CX)
    screen(rgb, (210, 120, 90), (trim + trim2) * 0.35)


def paint_logo(rgb, xx, yy):
    h, w = rgb.shape[:2]
    # "VANTORRA" with a taller V and final A, classic fantasy masthead
    sizes = [90, 66, 66, 66, 66, 66, 66, 82]
    pieces, width = tracked("VANTORRA", 0, 0, CALADEA_B, 66, 3, sizes)
    x0 = CX - width / 2
    base = 262
    pieces = [(x + x0, base, t, p, s) for x, _, t, p, s in pieces]
    m = text_mask(h, w, pieces)
    ring = text_mask(h, w, pieces, stroke=2.2)
    outer = text_mask(h, w, pieces, stroke=4.2)
    edge = text_mask(h, w, pieces, stroke=5.4)

    # atmosphere behind the masthead
    glow = gblur(edge, 14)
    screen(rgb, (255, 170, 90), clamp01(glow * 0.55))
    sh = shift(gblur(edge, 3), 0, 4)
    blend(rgb, (8, 4, 10), clamp01(sh * 0.85))

    blend(rgb, (24, 12, 6), edge)
    # thin gold keyline around the dark outline
    kl = clamp01(outer - ring)
    kl_shade = ramp(clamp01((yy - 190) / 80), [(0, (250, 228, 170)), (0.5, (200, 150, 70)), (1, (120, 76, 30))])
    blend(rgb, kl_shade, kl)
    blend(rgb, (30, 14, 6), clamp01(ring - m))

    # metallic fill: bright sky reflection on top, horizon line, warm bottom
    t = clamp01((yy - 196) / (base - 196 + 2))
    fill = ramp(t, [(0, (254, 248, 216)), (0.38, (246, 214, 140)), (0.52, (214, 152, 60)),
                    (0.54, (150, 88, 28)), (0.75, (196, 128, 46)), (1.0, (246, 200, 110))])
    bl = gblur(m, 1.2)
    gy, gx = np.gradient(bl)
    lightv = -(gx * LIGHT[0] + gy * LIGHT[1])
    fill *= (1 + clamp01(-lightv * 3)[..., None] * 0.35 - clamp01(lightv * 3)[..., None] * 0.3)
    fill = np.minimum(fill, 254)
    blend(rgb, fill, m)

    # subtitle flanked by gold rules
    sub_pieces, sw = tracked("ONLINE", 0, 0, CALADEA_B, 15, 7)
    sx0 = CX - sw / 2
    sub_pieces = [(x + sx0, 292, t, p, s) for x, _, t, p, s in sub_pieces]
    sm = text_mask(h, w, sub_pieces)
    sme = text_mask(h, w, sub_pieces, stroke=1.6)
    blend(rgb, (14, 8, 10), clamp01(gblur(sme, 1.5) * 1.2))
    blend(rgb, (246, 226, 172), sm)
    rule = np.zeros((h, w), np.float32)
    diam = np.zeros((h, w), np.float32)
    for sgn in (-1, 1):
        xa = CX + sgn * (sw / 2 + 14)
        xb = CX + sgn * (sw / 2 + 110)
        lo, hi = min(xa, xb), max(xa, xb)
        along = clamp01((xx - lo) / (hi - lo))
        if sgn < 0:
            along = 1 - along
        inside = (xx >= lo) & (xx <= hi)
        rule = np.maximum(rule, band(np.abs(yy - 286.5), -1, 0.6) * inside * (1 - along) ** 0.7)
        diam = np.maximum(diam, cover(sd_diamond(xx, yy, xa - sgn * 1, 286.5, 5, 4)))
        diam = np.maximum(diam, cover(sd_diamond(xx, yy, xb, 286.5, 3, 3)) * 0.8)
    blend(rgb, (10, 6, 8), clamp01(gblur(np.maximum(rule, diam), 1.2) * 1.3))
    blend(rgb, (230, 196, 124), np.maximum(rule, diam))


def paint_frame(rgb, xx, yy, d, d_rect):
    """Gold-trimmed bronze frame following the body outline."""
    nx, ny = normals(d)
    h, w = rgb.shape[:2]
    tex = fbm(h, w, 900, cells=(40, 50), octaves=3)
    # dark bronze plate under everything outside the content area
    plate = ramp(tex, [(0, (34, 26, 22)), (1, (60, 46, 36))])
    content = cover(d_rect + FRAME)
    blend(rgb, plate, clamp01(cover(d) - content))
    # outer gold bevel
    g = gold(bevel_shade(d, nx, ny, -5.2, -1.0) * (0.9 + 0.2 * tex))
    blend(rgb, g, band(d, -5.2, -1.0))
    blend(rgb, (20, 12, 6), band(d, -1.0, 0.2))
    blend(rgb, (20, 12, 6), band(d, -6.2, -5.2) * 0.85)
    # inner keyline around the content, recessed (light falls the other way)
    nx2, ny2 = normals(d_rect)
    g2 = gold(bevel_shade(d_rect, -nx2, -ny2, -FRAME - 0.2, -FRAME + 1.8, base=0.5))
    blend(rgb, g2, band(d_rect, -FRAME - 0.2, -FRAME + 1.8))
    blend(rgb, (16, 10, 8), band(d_rect, -FRAME - 1.2, -FRAME - 0.2) * 0.7)


def gem(rgb, xx, yy, cx, cy, r, hue):
    """A faceted cabochon: dark rim, saturated body, bright glint."""
    d = np.hypot(xx - cx, yy - cy)
    body = cover(d - r)
    t = clamp01(np.hypot(xx - cx + r * 0.3, yy - cy + r * 0.35) / (r * 1.35))
    dark, mid, light = hue
    col = ramp(t, [(0, light), (0.45, mid), (1, dark)])
    blend(rgb, col, body)
    glint = cover(np.hypot((xx - cx + r * 0.35) / 1.3, yy - cy + r * 0.45) - r * 0.28)
    blend(rgb, (254, 250, 240), glint * 0.85 * body)
    # warm inner bounce light at the bottom
    bounce = np.exp(-np.hypot(xx - cx - r * 0.25, yy - cy - r * 0.5) ** 2 / (r * r * 0.12))
    screen(rgb, mid, bounce * body * 0.6)


RUBY = ((70, 4, 10), (196, 24, 36), (254, 150, 140))
SAPPHIRE = ((8, 16, 60), (40, 90, 200), (170, 210, 254))


def medallion(rgb, xx, yy, d, gem_c, gem_r, hue):
    """Gold-edged bronze medallion following distance field d, set with a
    gem.  Drop shadow first so it floats on the frame."""
    sh = gblur(cover(d - 1), 2.5)
    blend(rgb, (6, 4, 4), shift(sh, 0, 2) * 0.6)
    nx, ny = normals(d)
    h, w = rgb.shape[:2]
    blend(rgb, (46, 34, 28), cover(d))
    g = gold(bevel_shade(d, nx, ny, -4.6, -0.8))
    blend(rgb, g, band(d, -4.6, -0.8))
    blend(rgb, (18, 10, 6), band(d, -0.8, 0.4))
    blend(rgb, (18, 10, 6), band(d, -5.6, -4.6) * 0.8)
    if gem_r:
        gd = np.hypot(xx - gem_c[0], yy - gem_c[1])
        blend(rgb, gold(bevel_shade(gd - gem_r - 2.5, *normals(gd), -2.5, 0.3)), band(gd - gem_r - 2.5, -2.5, 0.3))
        gem(rgb, xx, yy, gem_c[0], gem_c[1], gem_r, hue)


def paint_titlebar(rgb, xx, yy):
    y0 = BODY[1] + FRAME
    a = ramp(clamp01((yy - y0) / 40), [(0, (0.62, 0, 0)), (0.7, (0.45, 0, 0)), (1, (0.0, 0, 0))])[..., 0]
    blend(rgb, (6, 6, 14), a * (yy < y0 + 40))
    # hairline under the bar, fading towards both ends
    fade = clamp01(1 - np.abs(xx - CX) / 380.0) ** 0.6
    blend(rgb, (214, 176, 104), band(np.abs(yy - 174.5), -1, 0.5) * fade * 0.55)
    blend(rgb, (0, 0, 0), band(np.abs(yy - 176), -1, 0.5) * fade * 0.35)
    h, w = rgb.shape[:2]
    pieces, _ = tracked("VANTORRA  LAUNCHER", 76, 161, CALADEA_B, 12, 1.6)
    tm = text_mask(h, w, pieces)
    blend(rgb, (0, 0, 0), shift(tm, 0, 1) * 0.8)
    blend(rgb, (206, 184, 132), tm)


def paint_divider(rgb, xx, yy):
    """Gold rail between header and panel, with a pointed finial at the
    centre.  Nothing of it may reach the flat panel below y 445."""
    x0, _, x1, _ = BODY
    inner = ((xx > x0 + FRAME - 2) & (xx < x1 - FRAME + 2)).astype(np.float32)
    rail_c = DIVIDER_Y + 3.5
    d = np.abs(yy - rail_c) - 3.5                      # rail 436..443
    # the finial: a low gable rising from the rail, rounded into it
    fin = sd_diamond(xx, yy, CX, rail_c + 2, 34, 20)
    dd = np.maximum(smin(d, fin, 3.0), yy - (DIVIDER_Y + 8))
    cov = cover(dd) * inner
    sh = gblur(cov, 3)
    blend(rgb, (0, 0, 0), shift(sh, 0, -2) * 0.55 * (yy < DIVIDER_Y))
    nx, ny = normals(dd)
    blend(rgb, (44, 32, 26), cov)
    g = gold(bevel_shade(dd, nx, ny, -3.4, -0.6))
    blend(rgb, g, band(dd, -3.4, -0.6) * inner)
    blend(rgb, (18, 10, 6), band(dd, -0.6, 0.5) * inner)
    gd = np.hypot(xx - CX, yy - (DIVIDER_Y - 3))
    blend(rgb, gold(bevel_shade(gd - 8.5, *normals(gd), -2.4, 0.2)), band(gd - 8.5, -2.4, 0.2))
    blend(rgb, (18, 10, 6), band(gd - 8.5, 0.2, 1.0) * 0.8)
    gem(rgb, xx, yy, CX, DIVIDER_Y - 3, 6.0, RUBY)


def paint_panel(rgb, xx, yy):
    """The info card.  It is flat PANEL grey; only the margins outside the
    label rectangles carry faint engraved ornament."""
    x0, _, x1, y1 = BODY
    area = (yy >= PANEL_TOP) & (xx >= x0) & (xx < x1)
    rgb[area] = PANEL
    h, w = rgb.shape[:2]
    # faint inset rules at the sides and bottom of the card
    # (+/- .5 puts the rules on pixel centres so they stay crisp)
    left, right, bottom = x0 + FRAME + 6.5, x1 - FRAME - 6.5, y1 - FRAME - 6.5
    eng = np.zeros((h, w), np.float32)
    vert = ((np.abs(xx - left) < 0.5) | (np.abs(xx - right) < 0.5)) & (yy > PANEL_TOP + 6) & (yy < bottom + 0.5)
    hor = (np.abs(yy - bottom) < 0.5) & (xx > left - 0.5) & (xx < right + 0.5)
    eng[vert | hor] = 1
    # small diamonds mark the corners of the card
    for cx_ in (left, right):
        eng = np.maximum(eng, cover(sd_diamond(xx, yy, cx_, bottom, 3, 3)))
        eng = np.maximum(eng, cover(sd_diamond(xx, yy, cx_, PANEL_TOP + 7, 2.5, 3.5)))
    # wings flanking the Start button
    sy = 567.0
    for sgn in (-1, 1):
        xa = CX + sgn * 80
        xb = CX + sgn * 270
        lo, hi = min(xa, xb), max(xa, xb)
        along = np.where(sgn < 0, (hi - xx) / (hi - lo), (xx - lo) / (hi - lo))
        inside = (xx >= lo) & (xx <= hi)
        fade = clamp01(1 - along) ** 0.8
        eng = np.maximum(eng, band(np.abs(yy - sy), -1, 0.5) * inside * fade)
        eng = np.maximum(eng, band(np.abs(yy - sy - 4), -1, 0.4) * inside * clamp01(1 - along * 1.6) ** 0.8 * 0.7)
        eng = np.maximum(eng, cover(sd_diamond(xx, yy, xa, sy, 4, 4)))
        eng = np.maximum(eng, cover(sd_diamond(xx, yy, xa + sgn * 12, sy, 2.4, 2.4)))
    keep = ~((xx >= 90) & (xx < 760) & (yy >= PANEL_TOP) & (yy < 536))
    eng *= keep
    blend(rgb, (196, 186, 158), eng * 0.9)
    # engraved = a lighter line just below the dark one
    blend(rgb, (252, 252, 250), shift(eng, 0, 1) * (1 - eng) * 0.9 * keep)


def make_skin():
    h, w = H, W
    xx, yy = grid(h, w)
    d = body_field(xx, yy)
    x0, y0, x1, y1 = BODY
    d_rect = sd_round_rect(xx, yy, x0, y0, x1, y1, BODY_R)

    rgb = np.zeros((h, w, 3), np.float32)
    paint_header(rgb, xx, yy)
    # soft vignette pulls the eye to the masthead
    vig = np.hypot((xx - CX) / 430, (yy - 280) / 230)
    blend(rgb, (4, 2, 10), clamp01((vig - 0.55) * 0.9) * (yy < PANEL_TOP))
    paint_titlebar(rgb, xx, yy)
    paint_logo(rgb, xx, yy)
    paint_panel(rgb, xx, yy)
    paint_divider(rgb, xx, yy)
    paint_frame(rgb, xx, yy, d, d_rect)

    # small studs riveting the frame corners
    for sx, sy in CORNER_STUDS:
        stud = sd_circle(xx, yy, sx, sy, 8.0)
        medallion(rgb, xx, yy, stud, (sx, sy), 2.6, SAPPHIRE)
    crest = sd_diamond(xx, yy, CX, y0 + 2, 30, 27)
    medallion(rgb, xx, yy, crest, (CX, y0 + 2), 8.5, RUBY)
    for sx in (x0, x1):
        stud = sd_circle(xx, yy, sx, DIVIDER_Y + 4, 9.5)
        medallion(rgb, xx, yy, stud, (sx, DIVIDER_Y + 4), 4.2, SAPPHIRE)

    # restore the flat card where the labels live (ornaments must not leak)
    rgb[PANEL_TOP:536, 88:762] = PANEL

    body_a = cover(d)
    shadow = shift(gblur(body_a, 7), 0, 4) * 0.62
    edge = np.minimum(np.minimum(xx - 0.5, w - 0.5 - xx), np.minimum(yy - 0.5, h - 0.5 - yy))
    shadow *= clamp01(edge / 6.0)
    alpha = body_a + shadow * (1 - body_a)
    # colour of the semi transparent rim = body colour over black shadow
    out_rgb = np.where(alpha[..., None] > 0,
                       rgb * body_a[..., None] / np.maximum(alpha, 1e-6)[..., None], 0)
    img = np.dstack([np.clip(np.round(out_rgb), 0, 255), np.clip(np.round(alpha * 255), 0, 255)]).astype(np.uint8)
    img[img[..., 3] == 0] = 0
    return img



# ---------------------------------------------------------------------------
# control pictures
# ---------------------------------------------------------------------------
# The foreground window is colour keyed (pure white = see-through) and not
# alpha blended.  So every picture is rendered with soft edges *against the
# skin pixels that will be behind it*, then thresholded to alpha 0/255:
# anti-aliased edges survive without needing per-pixel alpha, and no pixel
# may be pure white.

class Canvas:
    """Premultiplied RGBA accumulator for building up a control picture."""

    def __init__(self, h, w):
        self.h, self.w = h, w
        self.p = np.zeros((h, w, 3), np.float32)
        self.a = np.zeros((h, w), np.float32)
        self.xx, self.yy = grid(h, w)

    def over(self, color, cov):
        cov = clamp01(np.asarray(cov, np.float32))
        c3 = cov[..., None]
        self.p = self.p * (1 - c3) + np.asarray(color, np.float32) * c3
        self.a = self.a * (1 - cov) + cov

    def screen(self, color, amt):
        """Brighten what is already painted (keeps coverage unchanged)."""
        amt = clamp01(np.asarray(amt, np.float32))
        c = np.asarray(color, np.float32) * amt[..., None]
        base = self.straight()
        out = 255.0 - (255.0 - base) * (255.0 - c) / 255.0
        self.p = out * self.a[..., None]

    def straight(self):
        return self.p / np.maximum(self.a, 1e-6)[..., None]

    def map_rgb(self, fn):
        out = np.broadcast_to(fn(self.straight()), self.p.shape)
        self.p = out * self.a[..., None]


def skin_backdrop(skin, x, y, w, h):
    """What the colour keyed window shows behind a control at (x, y)."""
    crop = skin[y:y + h, x:x + w].astype(np.float32)
    return crop[..., :3] * (crop[..., 3:4] / 255.0)


def finish(cv, backdrop, thr=0.06):
    """Flatten the canvas onto the backdrop; alpha becomes 0 or 255."""
    rgb = cv.p + backdrop * (1 - cv.a[..., None])
    rgb = np.clip(np.round(rgb), 0, 254)
    a = (cv.a > thr).astype(np.uint8) * 255
    out = np.dstack([rgb.astype(np.uint8), a])
    out[a == 0] = 0
    return out


def finish_opaque(rgb):
    return np.dstack([np.clip(np.round(rgb), 0, 254).astype(np.uint8),
                      np.full(rgb.shape[:2], 255, np.uint8)])


# --- round "coin" icon buttons ----------------------------------------------

def glyph_mask(name, h, w, cx, cy, ri):
    """Coverage of the icon glyph, drawn 8x supersampled around (cx, cy)
    within an inner radius ri."""
    ss = 8

    def P(x, y):
        return ((cx + x * ri) * ss, (cy + y * ri) * ss)

    def fn(d, s):
        lw = max(1, int(round(1.25 * ss)))
        if name == "close":
            k = 0.68
            d.line([P(-k, -k), P(k, k)], fill=255, width=int(1.9 * ss))
            d.line([P(-k, k), P(k, -k)], fill=255, width=int(1.9 * ss))
        elif name == "min":
            x0, y0 = P(-0.74, 0.3)
            x1, y1 = P(0.74, 0.3)
            d.rectangle([x0, y0 - 0.95 * ss, x1, y0 + 0.95 * ss], fill=255)
        elif name == "website":
            # the coin itself is the globe: one meridian, equator and two
            # parallels read better at 18 px than a ring inside a ring
            r = ri * 1.02 * ss
            c = (cx * ss, cy * ss)
            d.ellipse([c[0] - r * 0.42, c[1] - r, c[0] + r * 0.42, c[1] + r], outline=255, width=lw)
            d.line([(c[0] - r, c[1]), (c[0] + r, c[1])], fill=255, width=lw)
            for k in (-0.55, 0.55):
                hw = r * math.sqrt(1 - k * k) * 0.92
                d.line([(c[0] - hw, c[1] + k * r), (c[0] + hw, c[1] + k * r)], fill=255, width=max(1, lw - 2))
        elif name == "account":
            hx, hy = P(0, -0.42)
            hr = ri * 0.36 * ss
            d.ellipse([hx - hr, hy - hr, hx + hr, hy + hr], fill=255)
            bx0, by0 = P(-0.72, 0.1)
            bx1, by1 = P(0.72, 1.25)
            d.pieslice([bx0, by0, bx1, by1 + (by1 - by0)], 180, 360, fill=255)
        elif name == "forum":
            x0, y0 = P(-0.72, -0.62)
            x1, y1 = P(0.72, 0.36)
            d.rounded_rectangle([x0, y0, x1, y1], radius=0.32 * ri * ss, fill=255)
            d.polygon([P(-0.4, 0.3), P(-0.55, 0.9), P(0.1, 0.3)], fill=255)
        elif name == "fb":
            # a serif "f" - our own community mark, deliberately unlike any
            # social network's logo
            f = font(CALADEA_B, int(ri * 2.4 * ss))
            d.text(P(0.08, 0.72), "f", font=f, fill=255, anchor="ms")
        elif name == "discord":
            # a game pad: wide body with two grips
            x0, y0 = P(-0.92, -0.5)
            x1, y1 = P(0.92, 0.3)
            d.rounded_rectangle([x0, y0, x1, y1], radius=0.38 * ri * ss, fill=255)
            d.ellipse([*P(-0.98, -0.3), *P(-0.28, 0.78)], fill=255)
            d.ellipse([*P(0.28, -0.3), *P(0.98, 0.78)], fill=255)
    m = draw_mask(h, w, fn, ss=ss)
    if name == "discord":
        # cut the d-pad and buttons out of the pad
        def holes(d, s):
            lw = 0.13 * ri * ss
            ax, ay = P(-0.5, -0.05)
            d.rectangle([ax - 0.32 * ri * ss, ay - lw, ax + 0.32 * ri * ss, ay + lw], fill=255)
            d.rectangle([ax - lw, ay - 0.32 * ri * ss, ax + lw, ay + 0.32 * ri * ss], fill=255)
            for bx, by in ((0.5, -0.2), (0.5, 0.12)):
                qx, qy = P(bx, by)
                rr = 0.14 * ri * ss
                d.ellipse([qx - rr, qy - rr, qx + rr, qy + rr], fill=255)
        m = m * (1 - draw_mask(h, w, holes, ss=ss))
    return m


COIN_STATES = {
    # interior top/bottom, glyph colour, rim brightness
    "up": ((70, 52, 40), (26, 20, 18), (236, 206, 140), 1.0),
    "over": ((132, 88, 42), (54, 34, 20), (254, 240, 196), 1.18),
    "down": ((40, 30, 24), (18, 14, 12), (196, 160, 96), 0.8),
}


def coin_button(name, w, h, state, backdrop):
    cv = Canvas(h, w)
    xx, yy = cv.xx, cv.yy
    off = 1.0 if state == "down" else 0.0
    cx, cy = (w - 1) / 2 - 0.5 + off, (h - 1) / 2 - 0.5 + off
    r = min(w, h) / 2 - 1.0
    d = np.hypot(xx - cx, yy - cy) - r
    top, bot, gcol, rim = COIN_STATES["up" if state == "dis" else state]
    # contact shadow grounds the coin on the light panel
    if state != "down":
        cv.over((0, 0, 0), cover(np.hypot(xx - cx - 0.4, yy - cy - 1.0) - r - 0.2) * 0.3)
    cv.over((22, 14, 8), cover(d))
    nx, ny = normals(d)
    g = gold(bevel_shade(d, nx, ny, -1.9, -0.7) * rim)
    cv.over(g, band(d, -1.9, -0.7))
    t = clamp01((yy - (cy - r)) / (2 * r))
    inner = ramp(t, [(0, top), (1, bot)])
    cv.over(inner, cover(d + 1.9))
    if state == "over":
        glow = np.exp(-np.hypot(xx - cx, yy - cy) ** 2 / (r * r * 0.5))
        cv.screen((255, 170, 70), glow * cover(d + 1.9) * 0.55)
    ri = r - 1.7
    gm = glyph_mask(name, h, w, cx, cy, ri) * cover(d + 1.7)
    glyph(cv, gm, gcol, cy - ri, cy + ri, cover(d + 1.9))
    if state == "dis":
        cv.map_rgb(lambda c: grey_of(c)[..., None] * 0.5 + 92)
    return finish(cv, backdrop)


def glyph(cv, gm, gcol, y0, y1, clip=1.0, shadow=0.7):
    """Metal glyph: dark drop shadow, then a top-lit gold gradient."""
    cv.over((8, 4, 2), shift(gm, 0, 1) * shadow * clip)
    gshade = ramp(clamp01((cv.yy - y0) / max(y1 - y0, 1)),
                  [(0, np.minimum(np.array(gcol) * 1.08, 254)), (1, np.array(gcol) * 0.74)])
    cv.over(gshade, gm)


def bare_button(name, w, h, state, backdrop):
    """Close / minimise: no coin, just a crisp gold glyph on the dark title
    strip, which keeps them legible at 14 px."""
    cv = Canvas(h, w)
    off = 1.0 if state == "down" else 0.0
    cx, cy = (w - 1) / 2 - 0.5 + off, (h - 1) / 2 - 0.5 + off
    gcol = COIN_STATES["up" if state == "dis" else state][2]
    gm = glyph_mask(name, h, w, cx, cy, 5.6)
    halo = clamp01(gblur(gm, 0.9) * 2.2)
    # hover: the dark keyline turns into a warm ember glow
    cv.over((150, 70, 20) if state == "over" else (10, 6, 4), halo * 0.85)
    glyph(cv, gm, gcol, cy - 4, cy + 4, shadow=0.0)
    if state == "dis":
        cv.map_rgb(lambda c: grey_of(c)[..., None] * 0.45 + 70)
    return finish(cv, backdrop, thr=0.12)


def tag_button(text, w, h, state, backdrop):
    """Small language tag; it may sit over the desktop, so it is a fully
    self-contained plate with crisp edges."""
    cv = Canvas(h, w)
    xx, yy = cv.xx, cv.yy
    off = 1.0 if state == "down" else 0.0
    d = sd_round_rect(xx, yy, 0 + off, 0 + off, w - 1 + off, h - 1 + off, 2.5)
    top, bot, gcol, rim = COIN_STATES["up" if state == "dis" else state]
    cv.over((22, 14, 8), (d < 0).astype(np.float32))
    cv.over(gold(clamp01((0.85 - (yy / h) * 0.45) * rim)), band(d, -1.6, -0.6))
    cv.over(ramp(clamp01(yy / h), [(0, top), (1, bot)]), cover(d + 1.6))
    # tiny text renders best with the font hinter at its real size
    im = Image.new("L", (w, h), 0)
    f = font(DEJAVU_CB, 8)
    ImageDraw.Draw(im).text(((w - 1) / 2 + off + 0.5, h - 3 + off), text, font=f, fill=255, anchor="ms")
    tm = np.asarray(im, np.float32) / 255.0
    cv.over(gcol, tm)
    if state == "dis":
        cv.map_rgb(lambda c: grey_of(c)[..., None] * 0.5 + 92)
    rgb = np.clip(np.round(cv.straight()), 0, 254).astype(np.uint8)
    a = ((d < 0) * 255).astype(np.uint8)
    out = np.dstack([rgb, a])
    out[a == 0] = 0
    return out


# --- Start (play) button ----------------------------------------------------

SW, SH = 132, 40


def start_shape(xx, yy):
    return sd_hexbar(xx, yy, 3, 3, SW - 3, SH - 4, 11) - 0.5


def play_icon(h, w, cx, cy, size):
    def fn(d, s):
        pts = [(cx - size * 0.42, cy - size * 0.55), (cx + size * 0.58, cy), (cx - size * 0.42, cy + size * 0.55)]
        d.polygon([(x * s, y * s) for x, y in pts], fill=255)
    return draw_mask(h, w, fn, ss=8)


def start_layers(state, variant, sweep=None):
    """Builds the Start button canvas.  sweep, if given, is a per-pixel
    light amount used by the idle shimmer animation."""
    cv = Canvas(SH, SW)
    xx, yy = cv.xx, cv.yy
    d = start_shape(xx, yy)
    nx, ny = normals(d)
    hot = state == "over"
    if hot:
        halo = gblur(cover(d), 3.0)
        cv.over((255, 176, 70), clamp01(halo * 0.55) * (1 - cover(d)))
    # soft drop shadow on the panel
    sh = shift(gblur(cover(d), 1.5), 0, 2)
    cv.over((40, 24, 10), sh * 0.45 * (1 - cover(d)))
    cv.over((26, 12, 6), cover(d))
    rim_gain = 1.12 if hot else 1.0
    cv.over(gold(clamp01(bevel_shade(d, nx, ny, -3.8, -0.9) * rim_gain)), band(d, -3.8, -0.9))
    cv.over((30, 10, 6), band(d, -4.8, -3.8))

    inner = cover(d + 4.8)
    t = clamp01((yy - 8) / (SH - 16))
    if hot:
        body = ramp(t, [(0, (226, 74, 44)), (0.5, (176, 34, 24)), (1, (110, 16, 12))])
    else:
        body = ramp(t, [(0, (190, 52, 34)), (0.5, (142, 24, 20)), (1, (80, 10, 10))])
    tex = fbm(SH, SW, 1701, cells=(6, 16), octaves=3)
    body *= (0.93 + 0.14 * tex)[..., None]
    cv.over(body, inner)
    # gloss on the upper half and a warm glow rising from the bottom edge
    gloss = clamp01(1 - (yy - 7) / 11.0) * (yy > 6.5)
    cv.screen((255, 210, 170), gloss * inner * (0.22 if hot else 0.16))
    cv.screen((255, 120, 60), np.exp(-((yy - (SH - 7)) / 4.0) ** 2) * inner * 0.35)
    # gold studs at the pointed tips
    for tx in (12.5, SW - 12.5):
        sd = sd_diamond(xx, yy, tx, (SH - 1) / 2, 3.2, 4.2)
        cv.over((30, 10, 6), cover(sd - 0.8))
        cv.over(gold(bevel_shade(sd, *normals(sd), -3, 0.2, base=0.6)), cover(sd))

    if variant == "text":
        pieces, tw = tracked("PLAY", 0, 0, CALADEA_B, 21, 3.5)
        x0 = SW / 2 - tw / 2
        pieces = [(x + x0, 27.2, ch, p, sz) for x, _, ch, p, sz in pieces]
        gm = text_mask(SH, SW, pieces)
        gs = text_mask(SH, SW, pieces, stroke=1.2)
        gy0, gy1 = 12.0, 27.5
    else:
        gm = play_icon(SH, SW, SW / 2 + 1, (SH - 1) / 2 - 0.5, 16)
        gs = clamp01(gblur(gm, 0.8) * 3)
        gy0, gy1 = 9.0, 29.0
    cv.over((34, 6, 4), shift(gs, 0, 1) * 0.9)
    cv.over((40, 8, 4), gs * 0.8)
    tcol = ramp(clamp01((yy - gy0) / (gy1 - gy0)),
                [(0, (254, 246, 214)), (0.45, (248, 214, 140)), (0.55, (226, 170, 80)), (1, (246, 206, 120))])
    if hot:
        tcol = np.minimum(tcol * 1.06 + 8, 254)
    cv.over(tcol, gm)
    if sweep is not None:
        cv.screen((255, 236, 190), sweep * cover(d + 0.9))
    if state == "dis":
        cv.map_rgb(lambda c: grey_of(c)[..., None] * 0.55 + 70)
    return cv


def start_button(state, variant, backdrop, sweep=None):
    return finish(start_layers(state, variant, sweep), backdrop)


FRAMES = 60


def shimmer(frame):
    """Light amount for one animation frame: a slanted band sweeps across in
    the first 36 frames, then a calm pause; a gentle breathing keeps the
    pause alive.  Frame 0 is the plain released picture so the loop and the
    static picture agree."""
    xx, yy = grid(SH, SW)
    out = np.zeros((SH, SW), np.float32)
    sweep_len = 36
    if 0 < frame < sweep_len:
        p = -30 + (SW + 60) * frame / sweep_len
        u = xx + (yy - SH / 2) * 0.55 - p
        out += 0.42 * np.exp(-(u / 9.0) ** 2)
        out += 0.15 * np.exp(-((u + 16) / 3.0) ** 2)
    breathe = 0.5 - 0.5 * math.cos(2 * math.pi * frame / FRAMES)
    out += 0.07 * breathe
    return out


def encode_strip(frames):
    """Frame 0 plain; every later band is the XOR of a frame with the one
    before it (colour only; all frames share band 0's alpha)."""
    h = frames[0].shape[0]
    strip = np.zeros((h * len(frames), frames[0].shape[1], 4), np.uint8)
    strip[:h] = frames[0]
    for i in range(1, len(frames)):
        strip[i * h:(i + 1) * h, :, :3] = frames[i][..., :3] ^ frames[i - 1][..., :3]
        strip[i * h:(i + 1) * h, :, 3] = 255
    return strip


def decode_strip(strip, h):
    n = strip.shape[0] // h
    frames = [strip[:h].copy()]
    for i in range(1, n):
        f = frames[-1].copy()
        f[..., :3] ^= strip[i * h:(i + 1) * h, :, :3]
        f[..., 3] = strip[:h, :, 3]
        frames.append(f)
    return frames


# --- Full check button ------------------------------------------------------

CW, CH = 121, 16


def arrows_icon(h, w, cx, cy, r):
    def fn(d, s):
        lw = int(1.5 * s)
        box = [(cx - r) * s, (cy - r) * s, (cx + r) * s, (cy + r) * s]
        d.arc(box, 200, 340, fill=255, width=lw)
        d.arc(box, 20, 160, fill=255, width=lw)
        for ang, sgn in ((340, 1), (160, 1)):
            a = math.radians(ang)
            px, py = cx + r * math.cos(a), cy + r * math.sin(a)
            tx, ty = -math.sin(a), math.cos(a)        # tangent (clockwise)
            nx_, ny_ = math.cos(a), math.sin(a)
            tip = (px + tx * 2.6, py + ty * 2.6)
            b1 = (px + nx_ * 2.2, py + ny_ * 2.2)
            b2 = (px - nx_ * 2.2, py - ny_ * 2.2)
            d.polygon([(x * s, y * s) for x, y in (tip, b1, b2)], fill=255)
    return draw_mask(h, w, fn, ss=8)


def check_button(state, variant, backdrop):
    cv = Canvas(CH, CW)
    xx, yy = cv.xx, cv.yy
    d = sd_round_rect(xx, yy, 0.5, 0.5, CW - 0.5, CH - 0.5, 7.5)
    nx, ny = normals(d)
    hot = state == "over"
    cv.over((22, 14, 8), cover(d))
    cv.over(gold(clamp01(bevel_shade(d, nx, ny, -1.9, -0.6) * (1.15 if hot else 1.0))), band(d, -1.9, -0.6))
    t = clamp01((yy - 2) / (CH - 4))
    if hot:
        body = ramp(t, [(0, (128, 84, 40)), (1, (62, 38, 20))])
    else:
        body = ramp(t, [(0, (74, 56, 44)), (1, (32, 24, 20))])
    cv.over(body, cover(d + 1.9))
    cv.screen((255, 220, 170), clamp01(1 - (yy - 2) / 5.0) * (yy > 1.5) * cover(d + 1.9) * 0.12)
    if variant == "text":
        pieces, tw = tracked("Full check", 0, 0, CALADEA_B, 11.5, 0.6)
        x0 = CW / 2 - tw / 2
        gm = text_mask(CH, CW, [(x + x0, 11.6, ch, p, sz) for x, _, ch, p, sz in pieces])
    else:
        gm = arrows_icon(CH, CW, CW / 2, CH / 2, 5.0)
    cv.over((6, 2, 0), shift(gm, 0, 1) * 0.8)
    col = (254, 238, 196) if hot else (232, 208, 150)
    cv.over(col, gm)
    if state == "dis":
        cv.map_rgb(lambda c: grey_of(c)[..., None] * 0.5 + 92)
    return finish(cv, backdrop)


# --- progress bar -----------------------------------------------------------

BW, BH = 661, 18
# The "Total Progress" and status labels overlap the last three rows of the
# bar above them, so the groove is drawn in the top 15 rows only and the
# rest stays panel grey: the overlap is then invisible whichever is on top.
GH = 15


def bar_common():
    xx, yy = grid(BH, BW)
    d = sd_round_rect(xx, yy, 0, 0, BW, GH, GH / 2)
    rgb = np.zeros((BH, BW, 3), np.float32)
    rgb[...] = PANEL
    # engraved groove: shade above, catch-light below
    lip = ramp(clamp01(yy / GH), [(0, (190, 186, 180)), (0.5, (218, 216, 212)), (1, (254, 252, 248))])
    blend(rgb, lip, cover(d))
    blend(rgb, (120, 96, 62), cover(d + 1.0))
    return xx, yy, d, rgb


def bar_bg():
    xx, yy, d, rgb = bar_common()
    inner = cover(d + 2.0)
    t = clamp01((yy - 2) / (GH - 4))
    groove = ramp(t, [(0, (34, 30, 30)), (0.35, (50, 44, 42)), (1, (74, 66, 60))])
    tex = fbm(BH, BW, 2001, cells=(2, 90), octaves=3)
    groove *= (0.95 + 0.1 * tex)[..., None]
    blend(rgb, groove, inner)
    # inner shadow along the top of the groove
    blend(rgb, (8, 6, 6), inner * clamp01(1 - (yy - 2) / 3.5) * 0.5)
    return finish_opaque(rgb)


def bar_fill():
    xx, yy, d, rgb = bar_common()
    inner = cover(d + 2.0)
    t = clamp01((yy - 2) / (GH - 4))
    fill = ramp(t, [(0, (254, 232, 160)), (0.3, (246, 192, 84)), (0.5, (226, 150, 44)),
                    (0.52, (204, 124, 30)), (0.8, (176, 96, 20)), (1, (214, 132, 36))])
    # slow molten variation plus faint diagonal grain
    tex = fbm(BH, BW, 2101, cells=(2, 40), octaves=4)
    fill *= (0.94 + 0.12 * tex)[..., None]
    stripes = 0.5 + 0.5 * np.sin((xx - yy * 0.8) * (2 * np.pi / 16))
    fill *= (1 + 0.025 * stripes)[..., None]
    blend(rgb, np.minimum(fill, 254), inner)
    blend(rgb, (254, 248, 220), inner * np.exp(-((yy - 3.0) / 1.0) ** 2) * 0.55)
    blend(rgb, (90, 46, 8), inner * clamp01((yy - (GH - 4)) / 2) * 0.5)
    return finish_opaque(rgb)


def bar_peak():
    xx, yy = grid(BH, 10)
    d = sd_round_rect(xx, yy, -20, 1.5, 30, GH - 1.5, 5)
    core = np.exp(-((xx - 6.0) / 1.6) ** 2)
    halo = np.exp(-((xx - 6.0) / 3.2) ** 2) * 0.55
    vert = cover(d) * (0.75 + 0.25 * np.exp(-((yy - GH / 2) / 4) ** 2))
    a = clamp01((core + halo) * vert)
    col = ramp(core, [(0, (255, 190, 90)), (1, (254, 250, 232))])
    col = np.minimum(col, 254)
    out = np.dstack([np.round(col).astype(np.uint8), np.round(a * 255).astype(np.uint8)])
    return out


# ---------------------------------------------------------------------------
# main
# ---------------------------------------------------------------------------

def save(name, arr):
    Image.fromarray(arr, "RGBA" if arr.shape[2] == 4 else "RGB").save(
        os.path.join(OUT, name), optimize=True)


def main():
    skin = make_skin()
    save("skin.png", skin)
    # the info panel must stay exactly the label background colour
    assert (skin[445:536, 90:760, :3] == PANEL).all() and (skin[445:536, 90:760, 3] == 255).all()
    # soft edges must fade out completely before the window border
    assert not skin[[0, -1], :, 3].any() and not skin[:, [0, -1], 3].any()

    pics = {}
    for name in ("close", "min", "website", "account", "forum", "fb", "discord"):
        x, y, w, h = CTRL[name]
        bd = skin_backdrop(skin, x, y, w, h)
        make = bare_button if name in ("close", "min") else coin_button
        for st in ("up", "over", "down", "dis"):
            pics["%s_%s.png" % (name, st)] = make(name, w, h, st, bd)
    for name, text in (("eng", "EN"), ("secondlang", "AR")):
        x, y, w, h = CTRL[name]
        bd = skin_backdrop(skin, x, y, w, h)
        for st in ("up", "over", "down", "dis"):
            pics["%s_%s.png" % (name, st)] = tag_button(text, w, h, st, bd)

    x, y, w, h = CTRL["start"]
    bd = skin_backdrop(skin, x, y, w, h)
    for prefix, variant in (("start", "text"), ("start2", "icon")):
        for st in ("dis", "up", "over"):
            pics["%s_%s.png" % (prefix, st)] = start_button(st, variant, bd)
        frames = [start_button("up", variant, bd, shimmer(i)) for i in range(FRAMES)]
        alpha = frames[0][..., 3]
        for f in frames:
            f[..., 3] = alpha
        assert (frames[0] == pics["%s_up.png" % prefix]).all()
        strip = encode_strip(frames)
        for got, want in zip(decode_strip(strip, SH), frames):
            assert (got == want).all()
        pics["%s_up_strip.png" % prefix] = strip

    x, y, w, h = CTRL["check"]
    bd = skin_backdrop(skin, x, y, w, h)
    for prefix, variant in (("check", "text"), ("check2", "icon")):
        for st in ("dis", "up", "over"):
            pics["%s_%s.png" % (prefix, st)] = check_button(st, variant, bd)

    pics["bar_bg.png"] = bar_bg()
    pics["bar_fill.png"] = bar_fill()
    pics["bar_peak.png"] = bar_peak()

    for name, arr in sorted(pics.items()):
        if "strip" not in name:
            # colour key: no visible pixel of a control may be pure white
            vis = arr[..., 3] > 0 if arr.shape[2] == 4 else np.ones(arr.shape[:2], bool)
            assert not (arr[..., :3][vis] == 255).all(axis=-1).any(), name
        if name.startswith(("bar_bg", "bar_fill")):
            assert (arr[..., 3] == 255).all(), name
        elif name != "bar_peak.png" and "strip" not in name:
            assert set(np.unique(arr[..., 3])) <= {0, 255}, name
        save(name, arr)

    if "--preview" in sys.argv:
        preview(skin, pics, sys.argv[sys.argv.index("--preview") + 1])


def preview(skin, pics, path, fill=0.4):
    """Developer aid: the skin with every control pasted where the launcher
    puts it, at a mid download, so the whole composition can be judged."""
    img = Image.new("RGBA", (W, H), (58, 72, 92, 255))
    img.alpha_composite(Image.fromarray(skin, "RGBA"))

    def paste(name, pos):
        im = Image.fromarray(pics[name], "RGBA")
        img.alpha_composite(im, pos)
    for name in ("close", "min", "website", "account", "forum", "fb", "discord", "eng", "secondlang"):
        paste(name + "_up.png", CTRL[name][:2])
    paste("start_up.png", CTRL["start"][:2])
    paste("check_up.png", CTRL["check"][:2])
    for key, frac in (("bar_file", 0.72), ("bar_total", fill)):
        x, y, w, h = CTRL[key]
        img.alpha_composite(Image.fromarray(pics["bar_bg.png"], "RGBA"), (x, y))
        fw = int(w * frac)
        img.alpha_composite(Image.fromarray(pics["bar_fill.png"][:, :fw], "RGBA"), (x, y))
        img.alpha_composite(Image.fromarray(pics["bar_peak.png"], "RGBA"), (x + fw - 7, y))
    d = ImageDraw.Draw(img)
    for x, y, w, h, text, heading, right in LABELS:
        d.rectangle([x, y, x + w - 1, y + h - 1], fill=(240, 240, 240, 255))
        f = font(DEJAVU_B if heading else FONT_DIR + "/dejavu/DejaVuSans.ttf", 11 if heading else 9)
        col = (184, 173, 140) if heading else (129, 131, 134)
        if right:
            d.text((x + w, y + h // 2), text, font=f, fill=col, anchor="rm")
        else:
            d.text((x, y + h // 2), text, font=f, fill=col, anchor="lm")
    img.convert("RGB").save(path)


if __name__ == "__main__":
    main()
