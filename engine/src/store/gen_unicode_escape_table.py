#!/usr/bin/env python3
"""Regenerates unicode_escape_table.inc from Python's Unicode database.

A character is escaped in the debug form of a text when it is not printable
(categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than U+0020) or when it
is grapheme-extending (Mn, Me and the Other_Grapheme_Extend list below).
"""
import unicodedata

ESC_CATS = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs", "Mn", "Me"}
OTHER_GRAPHEME_EXTEND = [
    (0x09BE, 0x09BE), (0x09D7, 0x09D7), (0x0B3E, 0x0B3E), (0x0B57, 0x0B57), (0x0BBE, 0x0BBE),
    (0x0BD7, 0x0BD7), (0x0CC2, 0x0CC2), (0x0CD5, 0x0CD6), (0x0D3E, 0x0D3E), (0x0D57, 0x0D57),
    (0x0DCF, 0x0DCF), (0x0DDF, 0x0DDF), (0x1B35, 0x1B35), (0x200C, 0x200C), (0x302E, 0x302F),
    (0xFF9E, 0xFF9F), (0x1133E, 0x1133E), (0x11357, 0x11357), (0x114B0, 0x114B0),
    (0x114BD, 0x114BD), (0x115AF, 0x115AF), (0x11930, 0x11930), (0x1D165, 0x1D165),
    (0x1D16E, 0x1D172), (0xE0020, 0xE007F),
]


def escaped(c, oge):
    return c != 0x20 and (unicodedata.category(chr(c)) in ESC_CATS or c in oge)


def main():
    oge = set()
    for a, b in OTHER_GRAPHEME_EXTEND:
        oge.update(range(a, b + 1))
    ranges, start = [], None
    for c in range(0x110000):
        e = escaped(c, oge)
        if e and start is None:
            start = c
        if not e and start is not None:
            ranges.append((start, c - 1))
            start = None
    if start is not None:
        ranges.append((start, 0x10FFFF))
    with open("unicode_escape_table.inc", "w") as out:
        out.write("// Generated from the Unicode %s character database: the code point ranges\n"
                  "// that the debug form of a text escapes as \\u{...} (control, format,\n"
                  "// separator other than U+0020, surrogate, private-use, unassigned, and\n"
                  "// grapheme-extending characters). Sorted, disjoint, inclusive.\n"
                  % unicodedata.unidata_version)
        out.write("static constexpr std::pair<char32_t, char32_t> kEscapeRanges[] = {\n")
        for i in range(0, len(ranges), 4):
            out.write("    " + " ".join("{0x%X, 0x%X}," % r for r in ranges[i:i + 4]) + "\n")
        out.write("};\n")


if __name__ == "__main__":
    main()
