#!/usr/bin/env python3
"""Writes the generated seeds of the fuzz targets into fuzz/corpus/.

The seeds follow the unit tests' fixtures: manifests in every text encoding
the reader knows, settings records as the build and the builder tool write
them, the shipped link addresses, and image packs holding small pictures of
every PNG colour type and depth the decoder handles (written here with zlib
alone, so no imaging library is needed), bzip2 streams of every shape. Findings of fuzzing runs are kept
next to these under their own names. Run again after changing it; the
output is the same every time.
"""
import hashlib
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- manifests
H = "00112233445566778899aabbccddeeff"


def manifests():
    full = (
        '<files>\n'
        f'<self path="launcher.exe" hash="{H}" size="1234"/>\n'
        f'<critical path="game.exe" hash="{H}" size="0x10" timestamp="3FF0000000000000"/>\n'
        f'<normal path="data\\caf\u00e9 &amp; co.txt" hash="{H}" size=" 7" once=""/>\n'
        f'<normal path="data\\maps\\world.bin" hash="{H.upper()}01234567" size="9437185" timestamp="41d8e3c5a0000000"/>\n'
        f'<Critical path="b.txt" hash="{H}"/>\n'
        '</files>\n')
    write("manifest", "utf8-bom.xml", b"\xef\xbb\xbf" + full.encode("utf-8"))
    write("manifest", "utf16le.xml", b"\xff\xfe" + full.encode("utf-16-le"))
    write("manifest", "utf16be.xml", b"\xfe\xff" + full.encode("utf-16-be"))
    write("manifest", "ansi.xml", full.replace("\n", "\r\n").encode("latin-1"))
    write("manifest", "self-second.xml",
          f'<f><normal path="a" hash="{H}" size="1"/><self path="l.exe" hash="{H}" size="2"/></f>'.encode())
    write("manifest", "timestamp-node.xml",
          f'<files><normal path="a" hash="{H}"><timestamp/></normal></files>'.encode())
    write("manifest", "bad-hash.xml", f'<f><self path="l.exe" hash="{H}0"/></f>'.encode())
    write("manifest", "cdata-comment.xml",
          f'<?xml version="1.0"?><!-- c --><files><![CDATA[x]]><normal path="a&#x5C;b" hash="{H}" size="1"/></files>'
          .encode())
    write("manifest", "devices.xml", (
        "\ufeff<files>"
        f'<normal path="NUL .txt" hash="{H}" size="1"/>'
        f'<normal path="data\\COM\u00b9" hash="{H}" size="1"/>'
        f'<normal path="a\\.. " hash="{H}" size="1"/>'
        "</files>").encode("utf-8"))
    write("manifest", "long-line.xml",
          ("\ufeff<files><normal path=\"" + "d\\" * 2100 + f'x" hash="{H}" size="1"/></files>').encode("utf-8"))


# ---------------------------------------------------------------- settings
def settings_record(fields):
    out = b""
    for text in fields:
        units = text.encode("utf-16-le")
        out += struct.pack("<H", len(units) // 2) + units
    return out


def settings():
    write("settings", "default.bin",
          settings_record(["", "http://127.0.0.1:8470/", "Vantorra", "0", "0", "game.exe"]))
    write("settings", "subfolder.bin",
          settings_record(["r", "https://updates.example/vantorra/", "Vantorra Online", "1", " 0", "bin\\game.exe"]))
    write("settings", "arabic.bin",
          settings_record(["", "http://127.0.0.1/", "\u0641\u0627\u0646\u062a\u0648\u0631\u0627", "00", "", "g.exe"])
          + b"trailing bytes")
    write("settings", "empty-fields.bin", settings_record([""] * 6))
    write("settings", "overrun.bin", settings_record(["", "http://x/", "s", "0", "0", "game.exe"])[:-3])


# ---------------------------------------------------------------- links
def links():
    with open(os.path.join(ROOT, "resources", "links.txt"), "rb") as f:
        shipped = f.read()
    write("links", "shipped.txt", shipped)
    write("links", "bom-crlf.txt",
          b"\xef\xbb\xbf# comment\r\n website = https://a.example/ \r\nforum=\r\npage=https://p.example/?q=1&r=\xc3\xa9\r\n"
          b"unknown=x\r\nno equals sign\r\n")


# ---------------------------------------------------------------- pictures
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png(width, height, color, depth, interlace=False, plte=None, trns=None, seed=1):
    """A PNG of a deterministic pattern; samples are depth-bit values."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color]
    top = (1 << depth) - 1 if color != 3 else len(plte) - 1

    def sample(x, y, c):
        return (x * 7 + y * 13 + c * 5 + seed * 29) % (top + 1)

    def row_bytes(xs, y):
        bits = []
        for x in xs:
            for c in range(channels):
                bits.append(sample(x, y, c))
        if depth == 16:
            return b"".join(struct.pack(">H", v) for v in bits)
        if depth == 8:
            return bytes(bits)
        out, acc, n = bytearray(), 0, 0
        for v in bits:
            acc = (acc << depth) | v
            n += depth
            if n == 8:
                out.append(acc)
                acc, n = 0, 0
        if n:
            out.append(acc << (8 - n))
        return bytes(out)

    raw = b""
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        xs = list(range(x0, width, dx))
        if not xs:
            continue
        for y in range(y0, height, dy):
            raw += b"\x00" + row_bytes(xs, y)
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, 1 if interlace else 0))
    if plte:
        out += chunk(b"PLTE", b"".join(bytes(c) for c in plte))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    out += chunk(b"IDAT", zlib.compress(raw, 9))
    out += chunk(b"IEND", b"")
    return out


PALETTE = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (9, 99, 199)]


def pictures():
    return {
        "grey1": png(9, 3, 0, 1),
        "grey2": png(5, 3, 0, 2),
        "grey4": png(5, 2, 0, 4),
        "grey8-trns": png(4, 3, 0, 8, trns=struct.pack(">H", 20)),
        "grey16": png(3, 2, 0, 16),
        "rgb8": png(4, 3, 2, 8),
        "rgb16-trns": png(3, 2, 2, 16, trns=struct.pack(">HHH", 1, 2, 3)),
        "palette4-trns": png(6, 3, 3, 4, plte=PALETTE, trns=bytes([0, 128])),
        "palette8": png(5, 4, 3, 8, plte=PALETTE),
        "grey-alpha8": png(4, 2, 4, 8),
        "rgba8": png(5, 3, 6, 8),
        "rgba16": png(2, 2, 6, 16),
        "rgba8-interlaced": png(9, 9, 6, 8, interlace=True),
        "palette2-interlaced": png(7, 5, 3, 2, interlace=True, plte=PALETTE[:4]),
    }


def pack_body(entries):
    body, index = b"", b""
    for ident, data in entries:
        index += struct.pack("<iII", ident, 0, len(body))
        body += data
    return body + index


def seal(body):
    digest = hashlib.sha1(body).digest()
    return bytes(b ^ digest[i % 20] for i, b in enumerate(body)) + digest


def image_packs():
    pics = pictures()
    # Odd first byte: the plain body, which the target seals itself.
    for name, data in pics.items():
        write("imagepack", f"body-{name}.bin", b"\x01" + pack_body([(-1, data)]))
    with open(os.path.join(ROOT, "resources", "art", "min_up.png"), "rb") as f:
        art = f.read()
    buttons = [(-1, pics["rgba8"]), (50, pics["rgb8"]), (51, art), (52, pics["palette8"]), (53, pics["grey8-trns"]),
               (54, pics["rgba8-interlaced"]), (55, pics["grey-alpha8"]), (154, art), (50, pics["grey1"])]
    write("imagepack", "body-buttons.bin", b"\x01" + pack_body(buttons))
    # An entry stored before the one at offset 0 is never read.
    write("imagepack", "body-stray-entry.bin",
          b"\x01" + art + struct.pack("<iII", 77, 0, 3) + struct.pack("<iII", 5, 0, 0))
    # A header asking for 16384 x 65536 RGBA (4 GiB of rows) and no data.
    oversized = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16384, 65536, 8, 6, 0, 0, 0))
    write("imagepack", "body-oversized-header.bin",
          b"\x01" + pack_body([(-1, oversized + chunk(b"IDAT", b"") + chunk(b"IEND", b""))]))
    # Even first byte: the resource as stored, digest included.
    write("imagepack", "sealed-two.bin", b"\x00" + seal(pack_body([(-1, art), (54, pics["rgba8"])])))
    write("imagepack", "sealed-damaged.bin", b"\x00" + bytes([seal(pack_body([(-1, art)]))[0] ^ 1])
          + seal(pack_body([(-1, art)]))[1:])


# ---------------------------------------------------------------- downloads
def answer(seed, large, batch):
    """The download target's input: the chunking seed, the length of the
    large file's answer, then that answer and the batch's."""
    return bytes([seed]) + struct.pack("<H", len(large)) + large + batch


def downloads():
    import bz2
    # The contents fuzz/download.cpp expects, in the batch's order.
    text = lambda n, seed: bytes(ord("a") + (i * 7 + seed) % 26 for i in range(n))  # noqa: E731
    alpha, empty, b_dat, big = b"alpha", b"", text(1500, 3), text(4000, 5)
    batch = bz2.compress(alpha) + bz2.compress(empty) + bz2.compress(b_dat)
    for seed in (1, 8, 200):
        write("download", "sound-%d.bin" % seed, answer(seed, bz2.compress(big), batch))
    write("download", "missing.bin", answer(3, bz2.compress(big), b"Missing*c.bin.bz2"))
    write("download", "large-cut.bin", answer(5, bz2.compress(big)[:40], batch))
    write("download", "batch-one-short.bin", answer(7, bz2.compress(big), batch[:-len(bz2.compress(b_dat))]))
    write("download", "batch-extra.bin", answer(9, bz2.compress(big), batch + bz2.compress(b"more")))
    write("download", "wrong-content.bin", answer(11, bz2.compress(big + b"!"), bz2.compress(b"beta") + batch))
    write("download", "html.bin", answer(13, b"<html><body>Internal Server Error</body></html>", batch))
    # A static host with a bundle: whole from its start (4), by ranges (24).
    write("download", "bundle-whole.bin", answer(4, bz2.compress(big), batch))
    write("download", "bundle-ranges.bin", answer(24, bz2.compress(big), batch[:len(batch) // 2]))


# ---------------------------------------------------------------- bzip2 streams
def bzip2_streams():
    import bz2
    import random
    rng = random.Random(3)

    def put(name, mode, level, data):
        """The bzip2 target's input: how it is handed over, then the stream."""
        write("bzip2", name, bytes([mode]) + bz2.compress(data, level))
    put("text.bin", 0, 9, b"".join(b"vantorra %d\n" % rng.randrange(1000) for _ in range(300)))
    put("runs.bin", 2, 9, b"".join(bytes([rng.randrange(4)]) * rng.randrange(300) for _ in range(60)))
    put("noise.bin", 5, 9, bytes(rng.randrange(256) for _ in range(1500)))
    put("one.bin", 1, 1, b"x")
    put("empty.bin", 0, 9, b"")
    put("four.bin", 3, 9, b"aaaa")
    put("zeros.bin", 15, 1, b"\0" * 300000)
    put("two-symbols.bin", 6, 1, bytes(rng.choice(b"ab") for _ in range(6000)))
    write("bzip2", "two-streams.bin", bytes([2]) + bz2.compress(b"first") + bz2.compress(b"second"))


# ---------------------------------------------------------------- publish rules
def publish_rules():
    rules = open(os.path.join(ROOT, "resources", "publish-rules.txt"), "rb").read()
    write("publish_rules", "shipped.bin", rules + b"\0system\\config.ini")
    write("publish_rules", "stars.bin", b"critical *a*b*c*d*e*f*g*h*\n" + b"\0" + b"a" * 40 + b"bcdefgh")
    write("publish_rules", "bad-line.bin", b"\xef\xbb\xbf# comment\r\nonce data/?.ini\r\nsometimes x\0data\\a.ini")
    write("publish_rules", "exclude.bin", b"critical *.dat\nexclude logs\nexclude *.old\r\nonce a?.dat\0logs\\ab.dat.old")


def main():
    manifests()
    settings()
    links()
    image_packs()
    downloads()
    bzip2_streams()
    publish_rules()
    return 0


if __name__ == "__main__":
    sys.exit(main())
