#!/usr/bin/env python3
"""Writes unicode_tables.inc, the character classes of unicode.cpp, from the
running interpreter's `unicodedata`.

    python3.13 src/platform/pretty/gen_unicode_tables.py > src/platform/pretty/unicode_tables.inc

The committed table was made with CPython 3.13 (Unicode 15.1.0); its first
line names the version. tests/python/test_unicode_tables.py checks that the
committed file is what this script writes under an interpreter of the same
Unicode version.

Classes (each a sorted list of disjoint ranges):
- kCombining: grapheme extenders, which attach to the character before them:
  general categories Mn and Me plus Other_Grapheme_Extend. `unicodedata`
  has no Other_Grapheme_Extend, so its few code points (PropList.txt,
  unchanged from Unicode 14.0 to 15.1) are listed below.
- kZeroWidth: other characters that take no column: format characters (Cf)
  other than the soft hyphen, line and paragraph separators, and the
  conjoining Hangul vowels and final consonants, drawn inside the syllable.
- kWide: East Asian Wide and Fullwidth characters, two columns each.
- kNonPrintable: characters never shown raw: controls, format characters,
  surrogates, private use, unassigned code points, and separators other
  than the ASCII space (categories Cc Cf Cs Co Cn Zl Zp Zs).
"""

import sys
import unicodedata

OTHER_GRAPHEME_EXTEND = [
    (0x09BE, 0x09BE), (0x09D7, 0x09D7), (0x0B3E, 0x0B3E), (0x0B57, 0x0B57),
    (0x0BBE, 0x0BBE), (0x0BD7, 0x0BD7), (0x0CC2, 0x0CC2), (0x0CD5, 0x0CD6),
    (0x0D3E, 0x0D3E), (0x0D57, 0x0D57), (0x0DCF, 0x0DCF), (0x0DDF, 0x0DDF),
    (0x1B35, 0x1B35), (0x200C, 0x200C), (0x302E, 0x302F), (0xFF9E, 0xFF9F),
    (0x1133E, 0x1133E), (0x11357, 0x11357), (0x114B0, 0x114B0), (0x114BD, 0x114BD),
    (0x115AF, 0x115AF), (0x11930, 0x11930), (0x1D165, 0x1D165), (0x1D16E, 0x1D172),
    (0xE0020, 0xE007F),
]

CONJOINING_JAMO = [(0x1160, 0x11FF), (0xD7B0, 0xD7FF)]


def expand(ranges):
    return {c for lo, hi in ranges for c in range(lo, hi + 1)}


def classify():
    """Ranges of each class, in one pass over the code points."""
    oge = expand(OTHER_GRAPHEME_EXTEND)
    jamo = expand(CONJOINING_JAMO)
    classes = {"kCombining": [], "kZeroWidth": [], "kWide": [], "kNonPrintable": []}

    def add(name, c):
        ranges = classes[name]
        if ranges and ranges[-1][1] == c - 1:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])

    for c in range(0x110000):
        ch = chr(c)
        cat = unicodedata.category(ch)
        combining = cat in ("Mn", "Me") or c in oge
        if combining:
            add("kCombining", c)
        elif (cat == "Cf" and c != 0x00AD) or cat in ("Zl", "Zp") or c in jamo:
            add("kZeroWidth", c)
        if unicodedata.east_asian_width(ch) in ("W", "F"):
            add("kWide", c)
        if cat in ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs") and c != 0x20:
            add("kNonPrintable", c)
    return classes


def table(name, ranges):
    lines = [f"constexpr Range {name}[] = {{"]
    row = []
    for lo, hi in ranges:
        row.append(f"{{0x{lo:04X}, 0x{hi:04X}}},")
        if len(row) == 5:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return "\n".join(lines)


def render():
    parts = [
        f"// Unicode {unicodedata.unidata_version}, written by gen_unicode_tables.py from CPython's",
        "// unicodedata; do not edit. Each table is sorted and its ranges disjoint.",
    ]
    for name, ranges in classify().items():
        parts += ["", table(name, ranges)]
    return "\n".join(parts) + "\n"


if __name__ == "__main__":
    sys.stdout.write(render())
