#!/usr/bin/python3
"""Makes the narrowed faces of the card texts from the two print fonts.

Each compressed text of a card (the company line, the title, the labels and
the values) is drawn by the page in a face of its own whose glyphs, advances,
side bearings and kerning are already scaled along x by the compression the
style sheet gives that text (--card-company-scale-x and the others in
webclient/styles.css, read from there and written nowhere else). The outlines
keep their CFF charstrings and are scaled by the font matrix of the Top
DICT, so that a text drawn in its face prints the same pixels as the same
text drawn in its font under the style sheet's scaleX.

Called by scripts/make_fonts after the subsets are made; run on its own after
a change of a compression. The output is byte-for-byte the same on every run
with the same fontTools, so the sizes and digests in fonts/font_catalogue.cpp
stay valid.

Usage: scripts/narrow_faces.py [font folder]   (default: fonts/ of the repo)
"""
import math
import os
import re
import sys

from fontTools.ttLib import TTFont

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STYLES = os.path.join(REPO, "webclient", "styles.css")

# Each face: the compression's custom property, the font it narrows, the file
# it is written to.
FACES = [
    ("--card-company-scale-x", "NotoSansSC-Regular.subset.ttf", "NotoSansSC-Regular.company.ttf"),
    ("--card-label-scale-x", "NotoSansSC-Regular.subset.ttf", "NotoSansSC-Regular.label.ttf"),
    ("--card-title-scale-x", "NotoSansSC-Bold.subset.ttf", "NotoSansSC-Bold.title.ttf"),
    ("--card-value-scale-x", "NotoSansSC-Bold.subset.ttf", "NotoSansSC-Bold.value.ttf"),
]
# The font matrix of a face in units of 1/1000 em (the CFF default); its
# first entry is written with at most this many decimals.
CFF_UNIT = 0.001
MATRIX_DIGITS = 8
LOOKUP_PAIR = 2
LOOKUP_EXTENSION = 9


def factor_of(styles, name):
    found = re.findall(r"^\s*" + re.escape(name) + r":\s*([0-9]*\.?[0-9]+)\s*;", styles, re.M)
    if len(found) != 1:
        sys.exit("scripts/narrow_faces.py: %s is not set once in %s" % (name, STYLES))
    return float(found[0])


def scaled(value, factor):
    """A font unit scaled and rounded, half-way values up."""
    return int(math.floor(value * factor + 0.5))


def narrow_kerning(font, factor):
    """Scales the x placement and x advance of every pair adjustment, each
    value record once however many lookups share it."""
    if "GPOS" not in font:
        return
    done = set()

    def value(record):
        if record is None or id(record) in done:
            return
        done.add(id(record))
        for field in ("XPlacement", "XAdvance"):
            if getattr(record, field, None) is not None:
                setattr(record, field, scaled(getattr(record, field), factor))

    def pairs(table):
        if id(table) in done:
            return
        done.add(id(table))
        if table.Format == 1:
            rows = [record for pair_set in table.PairSet for record in pair_set.PairValueRecord]
        else:
            rows = [cell for row in table.Class1Record for cell in row.Class2Record]
        for row in rows:
            value(getattr(row, "Value1", None))
            value(getattr(row, "Value2", None))

    for lookup in font["GPOS"].table.LookupList.Lookup:
        for table in lookup.SubTable:
            if lookup.LookupType == LOOKUP_PAIR:
                pairs(table)
            elif lookup.LookupType == LOOKUP_EXTENSION and table.ExtensionLookupType == LOOKUP_PAIR:
                pairs(table.ExtSubTable)


def narrow_face(source, target, factor):
    font = TTFont(source, recalcBBoxes=False, recalcTimestamp=False)
    top = font["CFF "].cff.topDictIndex[0]
    # A font in other units than assumed here would be scaled wrongly.
    if list(top.FontMatrix) != [CFF_UNIT, 0, 0, CFF_UNIT, 0, 0]:
        sys.exit("scripts/narrow_faces.py: %s has a font matrix of its own" % source)
    metrics = font["hmtx"].metrics
    for glyph, (advance, bearing) in metrics.items():
        metrics[glyph] = (scaled(advance, factor), scaled(bearing, factor))
    hhea = font["hhea"]
    for field in ("advanceWidthMax", "minLeftSideBearing", "minRightSideBearing", "xMaxExtent"):
        setattr(hhea, field, scaled(getattr(hhea, field), factor))
    head = font["head"]
    head.xMin = scaled(head.xMin, factor)
    head.xMax = scaled(head.xMax, factor)
    narrow_kerning(font, factor)
    box = top.FontBBox
    top.FontBBox = [math.floor(box[0] * factor), box[1], math.ceil(box[2] * factor), box[3]]
    top.FontMatrix = [round(CFF_UNIT * factor, MATRIX_DIGITS), 0, 0, CFF_UNIT, 0, 0]
    font.save(target)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "fonts")
    styles = open(STYLES, encoding="utf-8").read()
    for name, source, target in FACES:
        narrow_face(os.path.join(folder, source), os.path.join(folder, target), factor_of(styles, name))


if __name__ == "__main__":
    main()
