#!/usr/bin/python3
"""Carries the labels' face: Caladea (Apache License 2.0, metric-compatible
with Cambria) renamed to the face name the interface texts ask for.

usage: rename_font.py SOURCE.ttf OUT.ttf FAMILY
"""
import sys

from fontTools.ttLib import TTFont


def main():
    source, out, family = sys.argv[1:4]
    font = TTFont(source)
    names = font["name"]
    subfamily = names.getDebugName(2) or "Regular"
    values = {
        1: family,
        2: subfamily,
        3: "%s %s; renamed Caladea" % (family, subfamily),
        4: family if subfamily == "Regular" else "%s %s" % (family, subfamily),
        6: (family + "-" + subfamily).replace(" ", ""),
        16: family,
        17: subfamily,
    }
    for record in list(names.names):
        if record.nameID in values:
            names.setName(values[record.nameID], record.nameID, record.platformID,
                          record.platEncID, record.langID)
    font.save(out)


if __name__ == "__main__":
    main()
