#!/usr/bin/env python3
"""Writes a sample game client folder: several folders, many small files, a
few large ones, and the sample game program. Deterministic, so the demo and
the tests publish the same client every time.

usage: sample_client.py OUT_DIR GAME_EXE [--large-mb N] [--small N]
"""
import argparse
import os
import random
import shutil


def main():
    parser = argparse.ArgumentParser(description="Write a sample game client folder.")
    parser.add_argument("out")
    parser.add_argument("game_exe")
    parser.add_argument("--large-mb", type=float, default=12.0,
                        help="size of the largest data file in MB (its .bz2 travels alone above 9 MiB)")
    parser.add_argument("--small", type=int, default=120, help="number of small files")
    args = parser.parse_args()

    rng = random.Random(20261216)
    os.makedirs(args.out, exist_ok=True)
    shutil.copy(args.game_exe, os.path.join(args.out, "game.exe"))

    def write(relative, data):
        path = os.path.join(args.out, *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    folders = ["data/maps", "data/textures", "data/sounds", "system", "lang"]
    for i in range(args.small):
        folder = folders[i % len(folders)]
        if i % 3 == 0:
            body = ("%s entry %d\n" % (folder, i)).encode() * rng.randint(5, 400)
        else:
            body = rng.randbytes(rng.randint(200, 60000))
        write("%s/item%03d.dat" % (folder, i), body)
    write("system/Font Data.dat", rng.randbytes(150000))
    write("lang/caf\u00e9 menu.txt", "Bienvenue au caf\u00e9\n".encode("utf-8"))
    write("system/config.ini", b"[video]\nwidth=1024\nheight=768\n")
    # Incompressible data keeps its size in .bz2 form: above 9 MiB it is
    # fetched on its own, the rest travel in batches.
    write("data/world.pak", rng.randbytes(int(args.large_mb * 1000000)))
    write("data/music.pak", rng.randbytes(3000000))


if __name__ == "__main__":
    main()
